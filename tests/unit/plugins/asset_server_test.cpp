#include "context/app_context.hpp"
#include "context/asset_resolver.hpp"
#include "plugins/asset_server.hpp"
#include "support/test_app.hpp"
#include "unit/context/asset_test_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace merrowtalk::assets {
context::AssetTable stand_in_assets();
}

namespace merrowtalk::plugins {
namespace {

using testing::as_text;

std::shared_ptr<const context::AssetTable> stand_in() {
    return std::make_shared<const context::AssetTable>(assets::stand_in_assets());
}

std::string stand_in_text(std::string_view key) {
    return as_text(*assets::stand_in_assets().get(key));
}

std::string expected_policy(std::string_view key) {
    const auto table = assets::stand_in_assets();
    return context::build_page_policy(context::build_app_config().csp, table.script_hashes(key), {})
        .content_security_policy;
}

// A plain listening socket held by "another program".
class ForeignListener {
public:
    ForeignListener(int family, std::uint16_t port, bool reuse_port) {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        int yes = 1;
        if (reuse_port) {
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        }
        int rc = -1;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ok_ = rc == 0 && ::listen(fd_, 4) == 0;
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    ~ForeignListener() { ::close(fd_); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

bool ipv6_loopback() {
    ForeignListener probe(AF_INET6, 0, false);
    return probe.ok();
}

class AssetServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.start_serving(stand_in(), context::build_app_config().csp));
        ASSERT_TRUE(plugin_.serving());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", plugin_.bound_port());
    }

    AssetServerPlugin plugin_{"localhost", 0};
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(AssetServer, ServesTheChatPageWithItsPolicy) {
    for (const char* path : {"/", "/index.html", "/room/x?via=link", "/%2e%2e/%2e%2e/etc/passwd"}) {
        auto res = client_->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"), expected_policy("/index.html"))
            << path;
        EXPECT_EQ(res->body, stand_in_text("/index.html")) << path;
    }
}

TEST_F(AssetServer, ServesTheOverlayPageAndScriptsWithoutRecompressing) {
    auto page = client_->Get("/mox-overlay.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, stand_in_text("/mox-overlay.html"));
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
              expected_policy("/mox-overlay.html"));

    httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
    auto script = client_->Get("/app.js?v=2", headers);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(script->has_header("Content-Security-Policy"));
    EXPECT_FALSE(script->has_header("Content-Encoding"));
    EXPECT_EQ(script->body, stand_in_text("/app.js"));
}

TEST_F(AssetServer, HeadAnswersHeadersWithoutABody) {
    auto res = client_->Head("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(res->get_header_value("Content-Length"),
              std::to_string(stand_in_text("/index.html").size()));
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), expected_policy("/index.html"));
}

TEST_F(AssetServer, AnswersRangesAndRefusesOtherMethods) {
    auto part = client_->Get("/app.js", httplib::Headers{{"Range", "bytes=0-9"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, stand_in_text("/app.js").substr(0, 10));

    auto post = client_->Post("/", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

TEST_F(AssetServer, AlsoListensOnIpv6Loopback) {
    if (!ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    httplib::Client v6("::1", plugin_.bound_port());
    auto res = v6.Get("/mox-overlay.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, stand_in_text("/mox-overlay.html"));
}

TEST_F(AssetServer, StopsAndFreesThePort) {
    const std::uint16_t port = plugin_.bound_port();
    client_.reset();
    plugin_.stop();
    EXPECT_FALSE(plugin_.serving());
    ForeignListener again(AF_INET, port, false);
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(plugin_.allows_url("http://localhost:" + std::to_string(port) + "/"));
}

TEST(AssetServerPortTaken, RefusesTheOriginAndSaysSo) {
    for (const bool reuse_port : {false, true}) {
        ForeignListener foreign(AF_INET, 0, reuse_port);
        ASSERT_TRUE(foreign.ok());
        const std::string port = std::to_string(foreign.port());
        AssetServerPlugin plugin("localhost", foreign.port());

        ::testing::internal::CaptureStderr();
        const Status started = plugin.start_serving(stand_in(), {});
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_TRUE(started) << "the rest of the program runs on";
        EXPECT_FALSE(plugin.serving()) << "SO_REUSEPORT " << reuse_port;
        EXPECT_TRUE(plugin.origin_refused());
        EXPECT_EQ(err.rfind("[localhost] ", 0), 0u) << err;
        EXPECT_NE(err.find("taken"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        for (const std::string& url :
             {"http://localhost:" + port, "http://localhost:" + port + "/index.html",
              "http://127.0.0.1:" + port + "/mox-overlay.html", "http://[::1]:" + port + "/"}) {
            EXPECT_FALSE(plugin.allows_url(url)) << url;
        }
        EXPECT_TRUE(plugin.allows_url("http://localhost:1/"));
        EXPECT_TRUE(plugin.allows_url("https://example.org/"));
    }
}

TEST(AssetServerPortTaken, RefusesWhenOnlyIpv6LoopbackIsTaken) {
    if (!ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ForeignListener foreign(AF_INET6, 0, false);
    ASSERT_TRUE(foreign.ok());
    AssetServerPlugin plugin("localhost", foreign.port());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(plugin.start_serving(stand_in(), {}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(plugin.origin_refused());
    EXPECT_NE(err.find("[::1]"), std::string::npos) << err;
    EXPECT_FALSE(plugin.allows_url("http://localhost:" + std::to_string(foreign.port()) + "/"));
    // The IPv4 listener it had bound is given back.
    ForeignListener v4(AF_INET, foreign.port(), false);
    EXPECT_TRUE(v4.ok());
}

TEST(LoopbackOrigin, RecognisesEverySpellingOfTheLocalOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:44548", true},
        {"http://localhost:44548/index.html?x#y", true},
        {"HTTP://LOCALHOST:44548/", true},
        {"http://localhost.:44548/", true},
        {"http://app.localhost:44548/", true},
        {"http://user:pw@localhost:44548/", true},
        {"http://127.0.0.1:44548/", true},
        {"http://127.1:44548/", true},
        {"http://0x7f.0.0.1:44548/", true},
        {"http://2130706433:44548/", true},
        {"http://127.0.0.2:44548/", true},
        {"http://[::1]:44548/", true},
        {"http://[0:0:0:0:0:0:0:1]:44548/", true},
        {"http://[::ffff:127.0.0.1]:44548/", true},
        {"http://%6cocalhost:44548/", true},
        {"  http://localhost:044548/", true},
        {"http:\\\\localhost:44548\\x", true},
        {"http://localhost/", false},
        {"http://localhost:44549/", false},
        {"http://localhost:99999/", false},
        {"https://localhost:44548/", false},
        {"ws://localhost:44548/", false},
        {"http://localhost.example.org:44548/", false},
        {"http://10.0.0.1:44548/", false},
        {"http://[::2]:44548/", false},
        {"http://example.org:44548/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(is_loopback_origin(url, 44548), expected) << url;
    }
    EXPECT_TRUE(is_loopback_origin("http://localhost/", 80));
}

TEST(AssetServerPlugin, StartsFromTheApplicationContext) {
    auto ctx = testing::make_test_context();
    ctx->assets = stand_in();
    auto plugin = std::make_unique<AssetServerPlugin>("localhost", 0);
    AssetServerPlugin* server = plugin.get();
    shell::Builder builder;
    builder.plugin(std::move(plugin));
    testing::TestApp app(ctx, std::move(builder));

    EXPECT_EQ(server->name(), "localhost");
    ASSERT_TRUE(server->serving());
    httplib::Client client("127.0.0.1", server->bound_port());
    auto res = client.Get("/mox-overlay.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, stand_in_text("/mox-overlay.html"));
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              expected_policy("/mox-overlay.html"));
}

TEST(AssetServerPlugin, AShellWithATakenPortOpensNoWindowOnTheOrigin) {
    ForeignListener foreign(AF_INET, 0, false);
    ASSERT_TRUE(foreign.ok());
    auto ctx = testing::make_test_context();
    ctx->assets = stand_in();
    shell::Builder builder;
    builder.plugin(std::make_unique<AssetServerPlugin>("localhost", foreign.port()));
    ::testing::internal::CaptureStderr();
    testing::TestApp app(ctx, std::move(builder));
    ::testing::internal::GetCapturedStderr();

    shell::WindowAttributes attributes;
    attributes.label = "main";
    attributes.url = "http://localhost:" + std::to_string(foreign.port());
    EXPECT_FALSE(app.handle().create_window(attributes));
    attributes.url = "https://example.org/";
    EXPECT_TRUE(app.handle().create_window(attributes));
}

} // namespace
} // namespace merrowtalk::plugins
