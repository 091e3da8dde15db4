#include "context/app_context.hpp"
#include "context/asset_resolver.hpp"
#include "plugins/asset_server.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"
#include "unit/context/asset_test_table.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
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

// The temporary table lives to the end of the full expression, so the text is made while the table
// still exists. The key has to be in the table, as the result of get is dereferenced directly.
std::string stand_in_text(std::string_view key) {
    return as_text(*assets::stand_in_assets().get(key));
}

// What a Brotli stream an answer carried decodes to.
std::string decoded_text(const std::string& stream) {
    const auto decoded = context::brotli_decompress(
        {reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
    // A stream that does not decode yields a marker text, so a comparison fails with a readable
    // message instead of dereferencing an empty result.
    return decoded ? as_text(*decoded) : "(does not decode)";
}

std::string expected_policy(std::string_view key) {
    const auto table = assets::stand_in_assets();
    return context::build_page_policy(context::build_app_config().csp, table.script_hashes(key), {})
        .content_security_policy;
}

// A plain listening socket held by "another program".
class ForeignListener {
public:
    // Binds to loopback of the given family. Port 0 lets the system choose a free one, which
    // port() then reports. A failure at any step does not throw; it shows in ok(), which callers
    // check first.
    ForeignListener(int family, std::uint16_t port, bool reuse_port) {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        int yes = 1;
        // The option has to be set before bind to have an effect on it.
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
        // Both steps must succeed. If socket() failed, bind gets -1 and fails too, so ok_ stays
        // false for that case as well.
        ok_ = rc == 0 && ::listen(fd_, 4) == 0;
        // Large enough for an address of either family; the one that was asked for decides how the
        // port is read back.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    // Closing the descriptor gives the port back. Copying is deleted because two owners would
    // close the same descriptor twice.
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

// Finds out by trying: if a socket can bind to ::1 and listen there, the IPv6 tests can run. The
// probe's port is released on return.
bool ipv6_loopback() {
    ForeignListener probe(AF_INET6, 0, false);
    return probe.ok();
}

// Each test gets a server of its own, already running, so a test may stop it or tie it up without
// touching the others.
class AssetServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.start_serving(stand_in(), context::build_app_config().csp));
        ASSERT_TRUE(plugin_.serving());
        // The client can be made only now, since the port is not known until the server has bound
        // it.
        client_ = std::make_unique<httplib::Client>("127.0.0.1", plugin_.bound_port());
    }

    // The port belongs in the line: a Host of plain "localhost" is answered with 421.
    std::string host_line() const {
        return "Host: localhost:" + std::to_string(plugin_.bound_port()) + "\r\n";
    }
    // Sends the text as it stands over IPv4, which allows doubled, malformed or missing header
    // lines. The request must carry its own Host line and final blank line.
    std::optional<testing::RawAnswer> exchange(const std::string& request) const {
        return testing::raw_exchange(AF_INET, plugin_.bound_port(), request);
    }

    // Port 0 keeps tests that run at the same time from competing for one fixed port.
    AssetServerPlugin plugin_{"localhost", 0};
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(AssetServer, ServesTheChatPageWithItsPolicy) {
    // A path with no asset of its own, such as "/room/x", gets the chat page. The encoded
    // "/../../etc/passwd" ends there too, with status 200 and the page's body, not a file from
    // disk.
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

TEST_F(AssetServer, ServesTheOverlayPageAndScripts) {
    auto page = client_->Get("/mox-overlay.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, stand_in_text("/mox-overlay.html"));
    // Each page has a policy built from its own script hashes, so the overlay's is compared with
    // its own key and not with the chat page's.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
              expected_policy("/mox-overlay.html"));

    // The query plays no part in finding the asset. A script also goes out without a policy
    // header, which belongs to pages.
    auto script = client_->Get("/app.js?v=2");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(script->has_header("Content-Security-Policy"));
    EXPECT_EQ(script->body, stand_in_text("/app.js"));
}

TEST_F(AssetServer, SendsTheStoredBrotliStreamToClientsThatAcceptIt) {
    const std::string script = stand_in_text("/app.js");
    // The table keeps the compressed bytes. They are compared with the body as they are, which
    // shows that the stored stream is sent on and not compressed anew.
    const auto stored = assets::stand_in_assets().assets.find("/app.js")->content;
    const std::string stream(stored.begin(), stored.end());
    // The flag says whether the stored stream is expected. A null entry sends no Accept-Encoding
    // at all, an empty one sends the field without a value. A weight of 0 refuses Brotli, and so
    // does one that cannot be read or is above 1, such as q=abc or q=2. A named "br" outranks the
    // star: "br;q=0, *" is refused although "*" alone is accepted.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false},
        {"br", true},
        {"gzip, deflate, br", true},
        {"BR", true},
        {"gzip;q=1.0, br;q=0.1", true},
        {"br;q=0.5", true},
        {"br; q=1", true},
        {"*", true},
        {"", false},
        {"identity", false},
        {"gzip, deflate", false},
        {"br;q=0", false},
        {"br;q=0.000", false},
        {"br;q=abc", false},
        {"br;q=2", false},
        {"*;q=0", false},
        {"br;q=0, *", false},
        {"brotli", false},
    };
    for (const auto& [accept, brotli] : cases) {
        const std::string label = accept ? accept : "(no Accept-Encoding)";
        std::string extra = accept ? std::string("Accept-Encoding: ") + accept + "\r\n" : "";
        auto res = exchange("GET /app.js HTTP/1.1\r\n" + host_line() + extra +
                            "Connection: close\r\n\r\n");
        ASSERT_TRUE(res) << label;
        EXPECT_EQ(res->status, 200) << label;
        // Expected on both forms, because a cache must keep the compressed and the plain answer
        // apart even when it saw the plain one first.
        EXPECT_EQ(res->header("vary"), "Accept-Encoding") << label;
        EXPECT_EQ(res->header("content-type"), "text/javascript; charset=utf-8") << label;
        if (brotli) {
            EXPECT_EQ(res->header("content-encoding"), "br") << label;
            EXPECT_EQ(res->body, stream) << label;
        } else {
            EXPECT_EQ(res->count("content-encoding"), 0u) << label;
            EXPECT_EQ(res->body, script) << label;
        }
    }

    // HEAD has to describe what GET would send, so the length is that of the compressed stream,
    // not of the script.
    auto head = exchange("HEAD /app.js HTTP/1.1\r\n" + host_line() +
                         "Accept-Encoding: br\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-encoding"), "br");
    EXPECT_EQ(head->header("content-length"), std::to_string(stream.size()));
}

// The client accepts Brotli here and the page still arrives plain, unlike the script in the test
// before.
TEST_F(AssetServer, PagesWithAPolicyGoOutDecoded) {
    auto res = exchange("GET /index.html HTTP/1.1\r\n" + host_line() +
                        "Accept-Encoding: br\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->count("content-encoding"), 0u);
    EXPECT_EQ(res->header("content-security-policy"), expected_policy("/index.html"));
    EXPECT_EQ(res->body, stand_in_text("/index.html"));
}

TEST_F(AssetServer, AnswersOnlyRequestsThatNameTheServer) {
    const std::string port = std::to_string(plugin_.bound_port());
    // A Host that can be read but names another server or port gets 421; one that is missing,
    // empty, doubled or malformed gets 400. Letter case and blanks around the value do not matter,
    // but the port must be there. Addresses count as spelled: [::1] is accepted, while its long
    // form and 127.1 are not.
    const std::pair<std::string, int> cases[] = {
        {"Host: localhost:" + port, 200},
        {"Host: LocalHost:" + port, 200},
        {"Host: 127.0.0.1:" + port, 200},
        {"Host: [::1]:" + port, 200},
        {"Host:  localhost:" + port + " ", 200},
        {"Host: localhost", 421},
        {"Host: localhost:1", 421},
        {"Host: localhost:", 421},
        {"Host: rebound.example:" + port, 421},
        {"Host: rebound.example", 421},
        {"Host: 127.0.0.2:" + port, 421},
        {"Host: 127.1:" + port, 421},
        {"Host: app.localhost:" + port, 421},
        {"Host: localhost.:" + port, 421},
        {"Host: [::2]:" + port, 421},
        {"Host: [0:0:0:0:0:0:0:1]:" + port, 421},
        {"", 400},
        {"Host: ", 400},
        {"Host: local host:" + port, 400},
        {"Host: localhost:" + port + "x", 400},
        {"Host: localhost:-1", 400},
        {"Host: [::1:" + port, 400},
        {"Host: []:" + port, 400},
        {"Host: [::1]x:" + port, 400},
        {"Host: user@localhost:" + port, 400},
        {"Host: localhost/x:" + port, 400},
        {"Host: localhost:" + port + "\r\nHost: localhost:" + port, 400},
        {"Host: localhost:" + port + "\r\nHost: rebound.example:" + port, 400},
    };
    for (const auto& [host, status] : cases) {
        // An empty entry leaves the header out altogether, which differs from "Host: ", where the
        // field is sent with nothing in it.
        const std::string line = host.empty() ? "" : host + "\r\n";
        auto res = exchange("GET /app.js HTTP/1.1\r\n" + line + "Connection: close\r\n\r\n");
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, status) << host;
        if (status != 200) {
            // A refusal must not carry the asset along in its body.
            EXPECT_EQ(res->body.find(stand_in_text("/app.js")), std::string::npos) << host;
            EXPECT_EQ(res->header("content-type"), "text/plain; charset=utf-8") << host;
        }
    }
    // Every method is held to it; an old client without a Host is refused as well.
    auto post = exchange("POST / HTTP/1.1\r\nHost: rebound.example:" + port +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 421);
    auto old = exchange("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 400);
}

TEST_F(AssetServer, AnswersASingleRangeOfTheDecodedBytes) {
    const std::string script = stand_in_text("/app.js");
    const std::string n = std::to_string(script.size());
    struct Case {
        std::string range;
        int status;
        std::string content_range; // for 206 and 416
        std::string body;          // for 206
    };
    const std::size_t size = script.size();
    // The expected values follow from the length. With a script of 100 bytes, "bytes=-5" gives
    // 95-99/100, "bytes=-999999" is cut to 0-99/100, and "bytes=100-" starts past the last byte
    // and gets 416. An end past the last byte is lowered to it, even when the number does not fit
    // in 64 bits.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/" + n, script.substr(0, 10)},
        {"BYTES=0-0", 206, "bytes 0-0/" + n, script.substr(0, 1)},
        {"bytes=5-", 206, "bytes 5-" + std::to_string(size - 1) + "/" + n, script.substr(5)},
        {"bytes=-5", 206,
         "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + n,
         script.substr(size - 5)},
        {"bytes=-999999", 206, "bytes 0-" + std::to_string(size - 1) + "/" + n, script},
        {"bytes=3-99999999999999999999999", 206, "bytes 3-" + std::to_string(size - 1) + "/" + n,
         script.substr(3)},
        {"bytes = 2-4", 206, "bytes 2-4/" + n, script.substr(2, 3)},
        {"bytes=" + n + "-", 416, "bytes */" + n, ""},
        {"bytes=" + n + "-" + std::to_string(size + 10), 416, "bytes */" + n, ""},
        {"bytes=-0", 416, "bytes */" + n, ""},
        // A range that cannot be read, or several, get the whole asset, as a client that
        // takes Brotli takes it.
        {"bytes=" + n + "-, -0", 200, "", ""},
        {"bytes=0-1,5-6", 200, "", ""},
        {"bytes=0-1, " + n + "-", 200, "", ""},
        {"bytes=5-2", 200, "", ""},
        {"bytes=abc", 200, "", ""},
        {"bytes=", 200, "", ""},
        {"bytes=1-2-3", 200, "", ""},
        {"items=0-5", 200, "", ""},
        {"0-5", 200, "", ""},
    };
    for (const Case& c : cases) {
        // Range answers are cut from the decoded bytes even for a client that takes Brotli.
        auto res = exchange("GET /app.js HTTP/1.1\r\n" + host_line() + "Range: " + c.range +
                            "\r\nAccept-Encoding: br\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(res->header("content-range"), c.content_range) << c.range;
            EXPECT_EQ(res->count("content-encoding"), 0u) << c.range;
            EXPECT_EQ(res->header("content-type"), "text/javascript; charset=utf-8") << c.range;
            EXPECT_EQ(res->body, c.body) << c.range;
        } else if (c.status == 416) {
            // The 416 answer names the full length after a star, from which a client can work out
            // a range that fits.
            EXPECT_EQ(res->header("content-range"), c.content_range) << c.range;
        } else {
            EXPECT_EQ(res->count("content-range"), 0u) << c.range;
            EXPECT_EQ(res->header("content-encoding"), "br") << c.range;
            // Decoding the body proves that the whole script came back, not just that the header
            // says Brotli.
            EXPECT_EQ(decoded_text(res->body), script) << c.range;
        }
    }

    // No validators are sent, so no If-Range matches; HEAD and a doubled Range get it all.
    for (const std::string extra : {"If-Range: \"x\"\r\n", "Range: bytes=0-1\r\n"}) {
        // The second extra line makes two Range fields in one request. Each could be answered by
        // itself, but together they are ignored.
        auto res = exchange("GET /app.js HTTP/1.1\r\n" + host_line() + "Range: bytes=0-9\r\n" +
                            extra + "Connection: close\r\n\r\n");
        ASSERT_TRUE(res) << extra;
        EXPECT_EQ(res->status, 200) << extra;
        EXPECT_EQ(res->body, script) << extra;
    }
    auto head = exchange("HEAD /app.js HTTP/1.1\r\n" + host_line() +
                         "Range: bytes=0-9\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The length is that of the whole decoded script: the range is ignored, and no Accept-Encoding
    // was sent.
    EXPECT_EQ(head->header("content-length"), n);
}

TEST_F(AssetServer, EveryAnswerForbidsSniffing) {
    // Each request ends its connection, so the answer is all that comes back.
    const std::string host = host_line() + "Connection: close\r\n";
    // The list runs from ordinary answers to those for requests that cannot even be parsed, since
    // the header must be present on whichever path writes the answer.
    const std::pair<std::string, int> cases[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 200},
        {"GET /app.js HTTP/1.1\r\n" + host + "Accept-Encoding: br\r\n\r\n", 200},
        {"HEAD /style.css HTTP/1.1\r\n" + host + "\r\n", 200},
        {"GET /app.js HTTP/1.1\r\n" + host + "Range: bytes=0-3\r\n\r\n", 206},
        {"GET /app.js HTTP/1.1\r\n" + host + "Range: bytes=99999-\r\n\r\n", 416},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi", 405},
        {"GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n", 421},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"GET http://localhost/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", 400},
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Field: x\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
        {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& [request, status] : cases) {
        // The request line is enough to name a case, and it keeps the 20000 letters of the last
        // one out of the output.
        const std::string label = request.substr(0, request.find('\r'));
        auto res = exchange(request);
        ASSERT_TRUE(res) << label;
        EXPECT_EQ(res->status, status) << label;
        // A count of exactly one also catches the header being added twice on the same path.
        EXPECT_EQ(res->count("x-content-type-options"), 1u) << label;
        EXPECT_EQ(res->header("x-content-type-options"), "nosniff") << label;
    }
}

TEST(AssetServerDamage, NeverSendsADamagedStream) {
    testing::OwnedAssetTable owned({{"/index.html", "<p>x</p>"}, {"/a.js", "let a = 1;"}});
    auto stream = owned.stream("/a.js");
    // Cutting two bytes off the end leaves a stream that looks right at its start and fails only
    // when it is decoded to the end.
    stream.resize(stream.size() - 2);
    owned.set_stream("/a.js", stream);
    // The deleter does nothing because the table belongs to "owned". That object is declared
    // before the plugin and so is destroyed after it, which keeps the pointer valid while the
    // server runs.
    std::shared_ptr<const context::AssetTable> table(&owned.table(), [](const auto*) {});
    AssetServerPlugin plugin("localhost", 0);
    ASSERT_TRUE(plugin.start_serving(table, {}));
    const std::string host = "Host: localhost:" + std::to_string(plugin.bound_port()) + "\r\n";
    // A client that takes Brotli could be sent the stored bytes unread, so it must get the 500
    // just like one that needs them decoded.
    for (const char* accept : {"br", "identity"}) {
        // The second attempt shows that a failed read is not remembered as a good one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto res = testing::raw_exchange(AF_INET, plugin.bound_port(),
                                             "GET /a.js HTTP/1.1\r\n" + host + "Accept-Encoding: " +
                                                 accept + "\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(res) << accept;
            EXPECT_EQ(res->status, 500) << accept;
            EXPECT_EQ(res->body, "asset cannot be read: /a.js") << accept;
        }
    }
}

TEST_F(AssetServer, HeadAnswersHeadersWithoutABody) {
    auto res = client_->Head("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The body is empty while Content-Length still gives the size of the page that GET would
    // return.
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
    // The same port number is used as on IPv4, so one port has to be bound on both loopback
    // addresses.
    httplib::Client v6("::1", plugin_.bound_port());
    auto res = v6.Get("/mox-overlay.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, stand_in_text("/mox-overlay.html"));
}

TEST_F(AssetServer, SlowClientsOnEveryAddressDelayNoOtherClient) {
    std::vector<int> families{AF_INET};
    if (ipv6_loopback()) {
        families.push_back(AF_INET6);
    }
    const std::uint16_t port = plugin_.bound_port();
    std::vector<std::unique_ptr<testing::SlowClient>> slow;
    // Eight slow clients per address occupy the server on each listener, so that a delay on one
    // address cannot hide behind a quick answer on the other.
    for (const int family : families) {
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<testing::SlowClient>(family, port,
                                                                 std::chrono::milliseconds(1500)));
            ASSERT_TRUE(slow.back()->started());
        }
    }
    // Gives the server time to take up the slow connections before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto began = std::chrono::steady_clock::now();
    for (const int family : families) {
        // Fetches each asset in turn on each address, over a new connection every time.
        for (const auto& entry : assets::stand_in_assets().iterate()) {
            const std::string key(entry.key);
            auto res = testing::raw_exchange(
                family, port,
                "GET " + key + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n",
                std::chrono::seconds(2));
            ASSERT_TRUE(res) << key << " on family " << family;
            EXPECT_EQ(res->status, 200) << key;
            EXPECT_EQ(res->body, stand_in_text(key)) << key;
        }
    }
    // The one second covers all the requests together and is less than the 1500 ms given to the
    // slow clients, so waiting for one of them to finish would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    // If the slow clients had been dropped, the quick answers above would prove nothing.
    for (const auto& client : slow) {
        EXPECT_TRUE(client->held_open()) << "the slow clients must still be connected";
    }
}

TEST_F(AssetServer, StopsAndFreesThePort) {
    // Read while the server is still running, because the number is needed after the stop.
    const std::uint16_t port = plugin_.bound_port();
    client_.reset();
    plugin_.stop();
    EXPECT_FALSE(plugin_.serving());
    // This listener sets no option for sharing or reusing the address, so its bind succeeds only
    // if the server has let go of the port.
    ForeignListener again(AF_INET, port, false);
    EXPECT_TRUE(again.ok());
    // An ordinary stop is not a refusal: the origin stays allowed, unlike when the port was taken
    // at the start.
    EXPECT_TRUE(plugin_.allows_url("http://localhost:" + std::to_string(port) + "/"));
}

TEST(AssetServerPortTaken, RefusesTheOriginAndSaysSo) {
    // The other program may have set SO_REUSEPORT, with which a second listener that sets it too
    // could share the port. The plugin must treat the port as taken in both cases.
    for (const bool reuse_port : {false, true}) {
        ForeignListener foreign(AF_INET, 0, reuse_port);
        ASSERT_TRUE(foreign.ok());
        const std::string port = std::to_string(foreign.port());
        AssetServerPlugin plugin("localhost", foreign.port());

        ::testing::internal::CaptureStderr();
        // A taken port is not reported as an error in the status. Callers have to ask serving() or
        // origin_refused() to learn of it.
        const Status started = plugin.start_serving(stand_in(), {});
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_TRUE(started) << "the rest of the program runs on";
        EXPECT_FALSE(plugin.serving()) << "SO_REUSEPORT " << reuse_port;
        EXPECT_TRUE(plugin.origin_refused());
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix. Together with the newline count it asks for exactly one line that names the
        // plugin.
        EXPECT_EQ(err.rfind("[localhost] ", 0), 0u) << err;
        EXPECT_NE(err.find("taken"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        for (const std::string& url :
             {"http://localhost:" + port, "http://localhost:" + port + "/index.html",
              "http://127.0.0.1:" + port + "/mox-overlay.html", "http://[::1]:" + port + "/"}) {
            // Each spelling of the taken origin is refused, whatever the path, because a page
            // loaded from it would come from the other program.
            EXPECT_FALSE(plugin.allows_url(url)) << url;
        }
        // The refusal is limited to that port: another local port and a remote site stay allowed.
        EXPECT_TRUE(plugin.allows_url("http://localhost:1/"));
        EXPECT_TRUE(plugin.allows_url("https://example.org/"));
    }
}

// One taken address is enough to refuse the whole origin, since "localhost" may resolve to either
// of them and the IPv6 one leads to the other program.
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
    // Without a port, http means 80, so the URL that was no match for 44548 above is one here.
    EXPECT_TRUE(is_loopback_origin("http://localhost/", 80));
}

TEST(AssetServerPlugin, StartsFromTheApplicationContext) {
    auto ctx = testing::make_test_context();
    ctx->assets = stand_in();
    auto plugin = std::make_unique<AssetServerPlugin>("localhost", 0);
    // Ownership moves to the builder and then on to the application, so this plain pointer is for
    // looking only and must not be used once the application is gone.
    AssetServerPlugin* server = plugin.get();
    shell::Builder builder;
    builder.plugin(std::move(plugin));
    testing::TestApp app(ctx, std::move(builder));

    EXPECT_EQ(server->name(), "localhost");
    // The test does not call start_serving itself; building the application has to start the
    // server with the assets from the context.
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
    // The application must come up although the port is taken. Its stderr is captured and dropped
    // to keep the expected warning out of the test output.
    testing::TestApp app(ctx, std::move(builder));
    ::testing::internal::GetCapturedStderr();

    shell::WindowAttributes attributes;
    attributes.label = "main";
    attributes.url = "http://localhost:" + std::to_string(foreign.port());
    // The window is refused for its URL and not for its label or the state of the application: the
    // same attributes with another URL open one.
    EXPECT_FALSE(app.handle().create_window(attributes));
    attributes.url = "https://example.org/";
    EXPECT_TRUE(app.handle().create_window(attributes));
}

} // namespace
} // namespace merrowtalk::plugins
