// The program as main.cpp builds it, for the tests of its installer and of the whole update road.
// CMake compiles it with a configuration of its own (another version, the tests' update key) and
// it reads three variables that the program itself never reads:
//   MERROWTALK_TEST_UPDATE_AUTHORITY   the PEM file of the authority that the update host's
//                                      certificate comes from, trusted in place of the system's;
//   MERROWTALK_TEST_UPDATE_CONNECT_TO  a curl connect-to mapping, "HOST:443:127.0.0.1:PORT";
//   MERROWTALK_TEST_OUTPUT             a file that the program's output is appended to, so that
//                                      the tests read it from a program that an installer
//                                      started without output.
#include "app/run.hpp"
#include "context/asset_table.hpp"
#include "shell/gtk/gtk_backend.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main() {
    merrowtalk::app::RunOptions options;
    if (const char* authority = std::getenv("MERROWTALK_TEST_UPDATE_AUTHORITY")) {
        options.update_transport.ca_file = authority;
    }
    if (const char* mapping = std::getenv("MERROWTALK_TEST_UPDATE_CONNECT_TO")) {
        options.update_transport.connect_to = {mapping};
    }
    if (const char* output = std::getenv("MERROWTALK_TEST_OUTPUT")) {
        const int fd = ::open(output, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    merrowtalk::app::run(merrowtalk::assets::embedded_assets(),
                         merrowtalk::shell::gtk::create_backend, std::move(options));
}
