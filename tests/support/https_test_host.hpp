#pragma once

#include "net/transport.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace merrowtalk::testing {

// Which certificate the host shows.
enum class HostCertificate {
    trusted,           // issued for the host's name by the test authority
    unknown_authority, // issued for the host's name by an authority nobody trusts
    other_name,        // issued by the test authority, for another name
};

// An HTTPS server on 127.0.0.1 that stands in for a named host. Clients reach it by mapping the
// name's port 443 to the local port (`transport()`), and trust it through the test certificate
// authority made for this process; nothing in the client's checks is relaxed.
class HttpsTestHost {
public:
    explicit HttpsTestHost(std::string host_name,
                           HostCertificate certificate = HostCertificate::trusted);
    ~HttpsTestHost();
    HttpsTestHost(const HttpsTestHost&) = delete;
    HttpsTestHost& operator=(const HttpsTestHost&) = delete;

    const std::string& host_name() const { return host_name_; }
    int port() const { return port_; }
    std::string base_url() const { return "https://" + host_name_; }
    // The CA file and the connect-to mapping a client needs.
    net::TransportSettings transport() const;

    // Serves `body` with `status` and `content_type` at `path`, replacing an earlier route.
    void serve(const std::string& path, int status, std::string body,
               std::string content_type = "application/json");
    // Serves `path` with a handler of its own.
    void serve(const std::string& path,
               std::function<void(const httplib::Request&, httplib::Response&)> handler);
    // Requests that reached `path` so far.
    int hits(const std::string& path) const;
    // Requests that reached the host at all, on any path.
    int total_hits() const;

    // Blocks a handler for up to `limit`, or until the host goes away (slow answers).
    void stall(std::chrono::milliseconds limit);

private:
    struct Route {
        std::function<void(const httplib::Request&, httplib::Response&)> handler;
        int hits = 0;
    };

    void handle(const httplib::Request& request, httplib::Response& response);

    std::string host_name_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    int total_hits_ = 0;
};

// The PEM file of the test certificate authority (made once per process).
const std::filesystem::path& test_authority_file();

} // namespace merrowtalk::testing
