#pragma once

#include "context/app_config.hpp"
#include "context/asset_table.hpp"
#include "context/decoded_assets.hpp"
#include "net/http_server.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace merrowtalk::plugins {

// What the asset server answers a request, apart from the sockets. For one thread at a time (the
// server's).
//
// Only requests whose Host names this server (localhost, 127.0.0.1 or [::1] with the port) are
// answered, so a page on a name rebound to 127.0.0.1 cannot read the bundle. A client that
// accepts Brotli gets the stored stream as it is; others, and a single range, get the decoded
// bytes, decoded on threads of their own as the client takes them and shared by every answer of
// the asset (`context::DecodedAssets`). Nothing of an asset goes out before its stream has been
// looked at whole once: a damaged one never goes out, not even to a client that would decode it
// itself. Until then its answer waits, and so does the server's thread for nobody.
class AssetAnswers {
public:
    // How many decoded bytes are kept for answers to come (besides those that answers on their
    // way still hold): any number of clients of one asset share one copy.
    static constexpr std::size_t default_cache_bytes = 32u << 20;

    // With no `csp`, pages go out without a policy; without `rewrite_policy` they get the policy
    // as configured, without their script hashes and nonces.
    AssetAnswers(std::shared_ptr<const context::AssetTable> table,
                 std::vector<context::CspDirective> csp, bool rewrite_policy,
                 std::size_t cache_bytes = default_cache_bytes);

    // The port that the Host field must name; set before serving begins.
    void set_port(std::uint16_t port) { port_ = port; }
    net::Answer answer(const net::RequestHead& head);

private:
    net::Answer asset(const net::RequestHead& head, const std::string& key);

    std::shared_ptr<const context::AssetTable> table_;
    std::vector<context::CspDirective> csp_;
    bool rewrite_policy_;
    std::uint16_t port_ = 0;
    // Shared with the bodies of the answers on their way.
    std::shared_ptr<context::DecodedAssets> decoded_;
};

// Serves the embedded asset table over plain HTTP on the loopback addresses, so both windows
// load their pages from "http://localhost:<port>". When the port is taken, no window may load
// that origin: another process would be answering for it. What it answers: AssetAnswers.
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
