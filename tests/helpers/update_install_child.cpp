// Runs the whole update road in a process of its own, as the program does, up to the real end:
// check, download, ticket, install. The unit tests start it and look at what it left behind.
// Arguments: the settings folder, the port of the local update host, its authority file and the
// public key (Base64 of the key file).
#include "desktop_updates/create_update_service.hpp"
#include "desktop_updates/download_command.hpp"
#include "desktop_updates/install_command.hpp"
#include "desktop_updates/prepare_install_command.hpp"
#include "desktop_updates/update_check.hpp"
#include "support/headless_backend.hpp"
#include "support/test_app.hpp"

#include <cstdio>
#include <string>

using namespace merrowtalk;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SETTINGS-FOLDER PORT AUTHORITY-FILE PUBLIC-KEY\n", argv[0]);
        return 2;
    }
    auto context = testing::make_test_context();
    context->config.plugins["updater"]["pubkey"] = std::string(argv[4]);
    shell::Builder builder;
    builder.app_data_dir(argv[1]);
    auto built = builder.build(context, std::make_unique<testing::HeadlessBackend>());
    if (!built) {
        std::fprintf(stderr, "[child] no application: %s\n", built.error().c_str());
        return 2;
    }
    shell::App app = std::move(built.value());

    updates::UpdateServiceOptions options;
    options.transport.ca_file = argv[3];
    options.transport.connect_to = {std::string("updates.merrowtalk.org:443:127.0.0.1:") + argv[2]};
    options.auto_check_poll = std::chrono::hours(1);
    // Written without a flush: it shows only when the end flushes the standard streams.
    options.shutdown_overlay = [](const shell::AppHandle&) {
        std::printf("[child] overlay off\n");
    };
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    auto service = updates::create_update_service(app.handle(), quitting, options);
    if (!service) {
        std::fprintf(stderr, "[child] no service: %s\n", service.error().c_str());
        return 2;
    }
    auto checked = updates::run_update_check(*service, true);
    if (!checked || !checked->candidate_id) {
        std::fprintf(stderr, "[child] check: %s\n",
                     checked ? "no candidate" : checked.error().c_str());
        return 2;
    }
    auto downloaded = updates::desktop_update_download(*checked->candidate_id, *service);
    if (!downloaded) {
        std::fprintf(stderr, "[child] download: %s\n", downloaded.error().c_str());
        return 2;
    }
    auto ticket = updates::desktop_update_prepare_install(
        *checked->candidate_id, updates::InstallGuard{updates::InstallGuardStatus::ready, {}},
        *service);
    if (!ticket) {
        std::fprintf(stderr, "[child] ticket: %s\n", ticket.error().c_str());
        return 2;
    }
    auto installed = updates::desktop_update_install(ticket->ticket_id, *service);
    std::fprintf(stderr, "[child] still running after the install: %s\n",
                 installed ? "success" : installed.error().c_str());
    return 3;
}
