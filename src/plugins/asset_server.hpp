#pragma once

#include "context/app_config.hpp"
#include "context/asset_table.hpp"
#include "net/http_server.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace merrowtalk::plugins {

// Serves the embedded asset table over plain HTTP on the loopback addresses, so both windows
// load their pages from "http://localhost:<port>". When the port is taken, no window may load
// that origin: another process would be answering for it.
//
// Only requests whose Host names this server (localhost, 127.0.0.1 or [::1] with the port) are
// answered, so a page on a name rebound to 127.0.0.1 cannot read the bundle. A client that
// accepts Brotli gets the stored stream as it is; others, and range requests, get the decoded
// bytes, cut from one decoded copy of the asset that every answer shares.
class AssetServerPlugin : public shell::Plugin {
public:
    static constexpr std::uint16_t default_port = 44548;

    // Port 0 takes any free port (tests).
    explicit AssetServerPlugin(std::string host = "localhost", std::uint16_t port = default_port);
    ~AssetServerPlugin() override;
    AssetServerPlugin(const AssetServerPlugin&) = delete;
    AssetServerPlugin& operator=(const AssetServerPlugin&) = delete;

    std::string name() const override { return "localhost"; }

    // Binds at once on the calling thread and serves from a thread of its own. A taken port is
    // reported on standard error and answered with success: the program runs on without pages.
    Status start(const shell::AppHandle& app) override;
    bool allows_url(const std::string& url) const override;
    // Stops serving, closes every connection and joins the server's thread.
    void stop() override;

    // The same without the shell: serve `table` with the configured policy `csp` (none: pages
    // go out without a policy). Without `rewrite_policy` pages get the policy as configured,
    // without their script hashes and nonces.
    Status start_serving(std::shared_ptr<const context::AssetTable> table,
                         std::vector<context::CspDirective> csp, bool rewrite_policy = true);

    // The port in use once serving, else 0.
    std::uint16_t bound_port() const { return bound_port_.load(); }
    bool serving() const { return bound_port_.load() != 0; }
    // True once binding failed: the origin is then refused.
    bool origin_refused() const { return origin_refused_.load(); }

private:
    std::string host_;
    std::uint16_t port_;
    std::atomic<std::uint16_t> bound_port_{0};
    std::atomic<bool> origin_refused_{false};
    std::unique_ptr<net::Server> server_;
};

// True when `url` is an http URL whose host names this machine's loopback interface
// ("localhost", a name under "localhost", 127.0.0.0/8, ::1) and whose port is `port`.
bool is_loopback_origin(const std::string& url, std::uint16_t port);

} // namespace merrowtalk::plugins
