/*
 * Runs an HTTPS server inside the test process, with certificates that the openssl tool issues
 * into a temporary folder. Constructing a host obtains its certificate, binds a loopback port,
 * starts the listening thread and returns once the server is running. GET and POST requests meet
 * in one function, which counts them and finds the route by exact path. One mutex guards the
 * routes, the counters and the stopping flag, and is released before a route's handler runs.
 */
#include "support/https_test_host.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

// The command goes through the shell, so callers put paths and names in single quotes, and those
// values must not contain one themselves. The tool's output is discarded; a failure reports only
// the command.
void run(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) {
        throw std::runtime_error("test certificates: failed: " + command);
    }
}

// A certificate authority and the server certificates issued for the tests, made with the
// openssl tool in a folder that lives as long as the process.
class TestPki {
public:
    TestPki() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // then holds the real folder name.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "merrowtalk-pki-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("test certificates: mkdtemp failed");
        }
        dir_ = pattern;
        make_authority("ca", "Merrowtalk Test Authority");
        // This authority is absent from authority_file(), so a client that trusts just that file
        // rejects what it issues.
        make_authority("rogue-ca", "Unknown Test Authority");
    }
    ~TestPki() {
        // The error_code overload reports filesystem errors without throwing, which must not
        // happen in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path authority_file() const { return dir_ / "ca.pem"; }

    // Answers the certificate and key files for `name` issued by `authority`.
    std::pair<std::filesystem::path, std::filesystem::path> issue(const std::string& name,
                                                                  const std::string& authority) {
        // Held across the openssl runs, so two hosts asking for the same name cannot both find the
        // certificate absent and write the same files. It also guards serial_.
        std::lock_guard lock(mutex_);
        // The authority is part of the stem, so one name can have a certificate from each:
        // "ca-a.test" and "rogue-ca-a.test".
        std::string stem = authority + "-" + name;
        auto cert = dir_ / (stem + ".pem");
        auto key = dir_ / (stem + ".key");
        if (std::filesystem::exists(cert)) {
            return {cert, key};
        }
        auto csr = dir_ / (stem + ".csr");
        auto ext = dir_ / (stem + ".ext");
        // The temporary stream closes at the end of this statement, so the extensions are on disk
        // before openssl reads them.
        std::ofstream(ext) << "subjectAltName=DNS:" << name << "\n"
                           << "basicConstraints=CA:FALSE\n"
                           << "keyUsage=critical,digitalSignature\n"
                           << "extendedKeyUsage=serverAuth\n";
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
            key.string() + "' -out '" + csr.string() + "' -subj '/CN=" + name + "'");
        run("openssl x509 -req -in '" + csr.string() + "' -CA '" +
            (dir_ / (authority + ".pem")).string() + "' -CAkey '" +
            (dir_ / (authority + ".key")).string() + "' -set_serial " + std::to_string(++serial_) +
            " -days 2 -out '" + cert.string() + "' -extfile '" + ext.string() + "'");
        return {cert, key};
    }

private:
    void make_authority(const std::string& stem, const std::string& common_name) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
            (dir_ / (stem + ".key")).string() + "' -out '" + (dir_ / (stem + ".pem")).string() +
            "' -days 2 -subj '/CN=" + common_name +
            "' -addext basicConstraints=critical,CA:TRUE -addext "
            "keyUsage=critical,keyCertSign,cRLSign");
    }

    std::filesystem::path dir_;
    std::mutex mutex_;
    int serial_ = 1000;
};

// Built on first use, with initialisation that is thread-safe. If the constructor throws, the next
// call tries again.
TestPki& pki() {
    static TestPki instance;
    return instance;
}

} // namespace

const std::filesystem::path& test_authority_file() {
    static const std::filesystem::path file = pki().authority_file();
    return file;
}

HttpsTestHost::HttpsTestHost(std::string host_name, HostCertificate certificate)
    : host_name_(std::move(host_name)) {
    // With other_name, a host called "a.test" shows a certificate for "other.a.test", while
    // transport() still maps "a.test".
    std::string name =
        certificate == HostCertificate::other_name ? "other." + host_name_ : host_name_;
    std::string authority = certificate == HostCertificate::unknown_authority ? "rogue-ca" : "ca";
    auto [cert, key] = pki().issue(name, authority);
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) {
        throw std::runtime_error("test host: the TLS server could not be set up");
    }
    // Headers and body go out in separate writes; without this every answer waits on a delayed
    // acknowledgement.
    server_->set_tcp_nodelay(true);
    // The pattern matches any path, so unknown ones reach handle() too and are counted there.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
    // Binding before the thread starts means port_ is settled before anything can read it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test host: cannot bind 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpsTestHost::~HttpsTestHost() {
    {
        // Setting the flag under the mutex keeps stall() from missing the wake-up between testing
        // the flag and going to sleep. Stalled handlers must be released before the join, or it
        // would wait out their limits.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

net::TransportSettings HttpsTestHost::transport() const {
    net::TransportSettings transport;
    transport.ca_file = test_authority_file();
    transport.connect_to = {host_name_ + ":443:127.0.0.1:" + std::to_string(port_)};
    return transport;
}

void HttpsTestHost::serve(const std::string& path, int status, std::string body,
                          std::string content_type) {
    serve(path, [status, body = std::move(body), content_type = std::move(content_type)](
                    const httplib::Request&, httplib::Response& response) {
        response.status = status;
        // Only an empty 204 goes out without content; an empty body with another status still sets
        // its content type.
        if (!body.empty() || status != 204) {
            response.set_content(body, content_type.c_str());
        }
    });
}

void HttpsTestHost::serve(
    const std::string& path,
    std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    std::lock_guard lock(mutex_);
    // An existing route keeps its hit count when its handler is replaced.
    routes_[path].handler = std::move(handler);
}

int HttpsTestHost::total_hits() const {
    std::lock_guard lock(mutex_);
    return total_hits_;
}

int HttpsTestHost::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(path);
    return it == routes_.end() ? 0 : it->second.hits;
}

void HttpsTestHost::stall(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so other requests and serve() carry on meanwhile. Once the host
    // is stopping, this returns at once.
    released_.wait_for(lock, limit, [this] { return stopping_; });
}

void HttpsTestHost::handle(const httplib::Request& request, httplib::Response& response) {
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
    {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so a request for an unknown path raises the total but no
        // route's hits.
        ++total_hits_;
        auto it = routes_.find(request.path);
        if (it == routes_.end()) {
            response.status = 404;
            return;
        }
        ++it->second.hits;
        // The copy lets the handler run unlocked: it may call stall(), serve() or hits(), which
        // take this non-recursive mutex, and a replacement made meanwhile does not destroy the one
        // running.
        handler = it->second.handler;
    }
    handler(request, response);
}

} // namespace merrowtalk::testing
