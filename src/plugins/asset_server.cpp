#include "plugins/asset_server.hpp"

#include "context/app_context.hpp"
#include "context/asset_resolver.hpp"
#include "support/percent.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <httplib.h>
#include <iostream>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace merrowtalk::plugins {
namespace {

// httplib keeps its listening socket to itself; this closes it when a bound server is dropped
// without ever listening.
class Server : public httplib::Server {
public:
    void close_unused_socket() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::close(sock);
        }
    }
};

// httplib's default sets SO_REUSEPORT, which would let this server share the port with a
// foreign listener instead of failing to bind. SO_REUSEADDR alone never shares a live listener.
void exclusive_socket_options(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// False when this machine has no IPv6 loopback (no IPv6 support, or ::1 not configured).
bool ipv6_loopback_available() {
    const int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = 0;
    const bool ok = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(sock);
    return ok || (error != EADDRNOTAVAIL && error != EAFNOSUPPORT);
}

struct Content {
    std::shared_ptr<const context::AssetTable> table;
    std::vector<context::CspDirective> csp;
    bool rewrite_policy = true;
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void set_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

// The status stays unset: httplib answers 200, or 206 for a range request.
void set_body(httplib::Response& res, std::vector<std::uint8_t> bytes, std::string_view type) {
    if (bytes.empty()) {
        res.set_content(std::string(), std::string(type));
        return;
    }
    // A sized content provider keeps httplib from re-compressing the body on every request and
    // lets it answer range requests from the same buffer.
    auto body = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    res.set_content_provider(
        body->size(), std::string(type),
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset > body->size() || length > body->size() - offset) {
                return false;
            }
            return sink.write(reinterpret_cast<const char*>(body->data() + offset), length);
        });
}

void serve(const Content& content, const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD");
        set_text(res, 405, "method not allowed");
        return;
    }
    if (!content.table) {
        set_text(res, 404, "asset not found: " + req.target);
        return;
    }
    std::string_view path = req.target;
    path = path.substr(0, path.find_first_of("?#"));
    const auto key = context::resolve_asset_key(*content.table, path);
    if (!key) {
        set_text(res, 404, key.error());
        return;
    }
    auto bytes = content.table->get(*key);
    if (!bytes) {
        set_text(res, 500, "asset cannot be read: " + *key);
        return;
    }
    if (ends_with(*key, ".html") && !content.csp.empty()) {
        if (!content.rewrite_policy) {
            res.set_header("Content-Security-Policy", context::csp_header_value(content.csp));
            set_body(res, std::move(*bytes), context::content_type_for(*key));
            return;
        }
        const auto hashes = content.table->script_hashes(*key);
        auto page = context::build_page_policy(content.csp, hashes, std::move(*bytes));
        res.set_header("Content-Security-Policy", page.content_security_policy);
        set_body(res, std::move(page.body), context::content_type_for(*key));
    } else {
        set_body(res, std::move(*bytes), context::content_type_for(*key));
    }
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_loopback_host(std::string host) {
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    if (host == "localhost" || ends_with(host, ".localhost")) {
        return true;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) != 1) {
            return false;
        }
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // inet_aton reads the same shorthand forms as a browser ("127.1", "0x7f.0.0.1", "2130706433").
    in_addr v4{};
    if (host.empty() || host.find_first_of(" \t") != std::string::npos ||
        inet_aton(host.c_str(), &v4) == 0) {
        return false;
    }
    return (ntohl(v4.s_addr) >> 24) == 127;
}

} // namespace

struct AssetServerPlugin::Listener {
    Server server;
    std::thread thread;
    std::atomic<bool> finished{false};

    explicit Listener(const std::shared_ptr<const Content>& content) {
        server.set_socket_options(exclusive_socket_options);
        // A page pulls hundreds of assets over a few connections; a short idle time keeps stop()
        // from waiting long on a connection the engine left open.
        server.set_keep_alive_max_count(1000);
        // Small answers must not wait for the peer's delayed acknowledgement.
        server.set_tcp_nodelay(true);
        server.set_keep_alive_timeout(2);
        server.set_pre_routing_handler(
            [content](const httplib::Request& req, httplib::Response& res) {
                try {
                    serve(*content, req, res);
                } catch (const std::exception& e) {
                    set_text(res, 500, std::string("internal error: ") + e.what());
                }
                return httplib::Server::HandlerResponse::Handled;
            });
    }

    void run() {
        thread = std::thread([this] {
            try {
                server.listen_after_bind();
            } catch (...) {
                std::cerr << "[localhost] the asset server stopped on an error\n";
            }
            finished = true;
        });
        // httplib only honours stop() once its loop runs; wait for that so stop() cannot miss.
        for (int i = 0; i < 5000 && !server.is_running() && !finished; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void halt() {
        if (!thread.joinable()) {
            server.close_unused_socket();
            return;
        }
        while (!server.is_running() && !finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!finished) {
            server.stop();
        }
        thread.join();
    }
};

AssetServerPlugin::AssetServerPlugin(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

AssetServerPlugin::~AssetServerPlugin() {
    stop();
}

Status AssetServerPlugin::start(const shell::AppHandle& app) {
    const context::AppContext& context = app.context();
    return start_serving(context.assets, context.config.csp,
                         context.config.csp_modification_allowed);
}

Status AssetServerPlugin::start_serving(std::shared_ptr<const context::AssetTable> table,
                                        std::vector<context::CspDirective> csp,
                                        bool rewrite_policy) {
    if (!listeners_.empty() || origin_refused_) {
        return make_error("the asset server is already started");
    }
    auto content =
        std::make_shared<const Content>(Content{std::move(table), std::move(csp), rewrite_policy});
    const auto refuse = [&](const std::string& address, int port) {
        std::cerr << "[localhost] cannot serve http://" << host_ << ":" << port_ << ": " << address
                  << ":" << port
                  << " is taken by another program; the pages will not load from there\n";
        origin_refused_ = true;
        for (auto& listener : listeners_) {
            listener->halt();
        }
        listeners_.clear();
        return Status{};
    };

    auto v4 = std::make_unique<Listener>(content);
    int port = port_;
    if (port == 0) {
        port = v4->server.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            return refuse("127.0.0.1", 0);
        }
    } else if (!v4->server.bind_to_port("127.0.0.1", port)) {
        return refuse("127.0.0.1", port);
    }
    listeners_.push_back(std::move(v4));
    // WebKit may resolve "localhost" to ::1 first; holding it keeps another process from
    // answering for the origin there.
    if (ipv6_loopback_available()) {
        auto v6 = std::make_unique<Listener>(content);
        if (!v6->server.bind_to_port("::1", port)) {
            return refuse("[::1]", port);
        }
        listeners_.push_back(std::move(v6));
    }
    for (auto& listener : listeners_) {
        listener->run();
    }
    bound_port_ = static_cast<std::uint16_t>(port);
    return {};
}

bool AssetServerPlugin::allows_url(const std::string& url) const {
    return !origin_refused_ || !is_loopback_origin(url, port_);
}

void AssetServerPlugin::stop() {
    for (auto& listener : listeners_) {
        listener->halt();
    }
    listeners_.clear();
    bound_port_ = 0;
}

bool is_loopback_origin(const std::string& url, std::uint16_t port) {
    // Browsers drop tabs and line breaks anywhere in a URL and trim spaces and controls.
    std::string text;
    for (const char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') {
            text += c;
        }
    }
    std::string_view rest(text);
    while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) {
        rest.remove_prefix(1);
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || lower_ascii(rest.substr(0, colon)) != "http") {
        return false;
    }
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return false;
            }
            port_text = after.substr(1);
        }
    } else if (const std::size_t last = authority.rfind(':'); last != std::string_view::npos) {
        host = authority.substr(0, last);
        port_text = authority.substr(last + 1);
    }
    unsigned long number = 80;
    if (!port_text.empty()) {
        number = 0;
        for (const char c : port_text) {
            if (c < '0' || c > '9') {
                return false;
            }
            number = number * 10 + static_cast<unsigned long>(c - '0');
            if (number > 65535) {
                return false;
            }
        }
    }
    return number == port && is_loopback_host(lower_ascii(support::percent_decode(host)));
}

} // namespace merrowtalk::plugins
