/*
 * Runs the HTTP client against servers on this machine, first through a window's commands and then
 * by calling HttpClient directly. A request takes the same path in both: it is created and gets an
 * id, it is sent, which yields the response head, and its body is read in chunks until one is
 * marked done. The direct tests turn the client's callbacks into futures, so that they can wait,
 * cancel, or keep several requests open at once. Both fixtures own a Hosts, whose transport
 * settings lead the host names to the local servers.
 */
#include "net/cookie_limits.hpp"
#include "plugins/http/http_plugin.hpp"
#include "support/compressed_zeros.hpp"
#include "support/drip_server.hpp"
#include "support/https_test_host.hpp"
#include "support/test_app.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <sodium.h>
#include <sstream>
#include <sys/stat.h>

namespace merrowtalk::plugins::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestHost;
using testing::TempDir;
using testing::TestApp;

// A file that cannot be opened gives an empty string, so a test that wants to show something is
// absent should also look for something that is present.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the text is large enough:
// 8 characters give up to 6 bytes, and `length` then cuts off the rest.
std::string decode_base64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // With no end pointer passed, sodium fails when it stops before the end of the text, so
    // trailing rubbish is an error too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        // Marks the test as failed but lets the helper return, since a fatal assertion cannot be
        // used in a function that returns a value.
        ADD_FAILURE() << "not base64: " << text;
        return {};
    }
    bytes.resize(length);
    return bytes;
}

// The update host in both of its forms, and a host outside the scope, all on this machine.
class Hosts {
public:
    // Every host answers /data with a text of its own, so the body shows which server was reached,
    // independently of the URL that the client reports.
    Hosts() : update(update_host()), www("www." + update_host()), other("other.example") {
        update.serve("/data", 200, "from the update host", "text/plain");
        www.serve("/data", 200, "from www", "text/plain");
        other.serve("/data", 200, "from elsewhere", "text/plain");
        auto redirect = [](const std::string& location, int status = 302) {
            return [location, status](const httplib::Request&, httplib::Response& response) {
                response.status = status;
                response.set_header("Location", location);
            };
        };
        update.serve("/away", redirect("https://other.example/data"));
        update.serve("/to-www", redirect("https://www." + update_host() + "/data", 301));
        // Resolved against /relative, this leads to /data on the same host.
        update.serve("/relative", redirect("data"));
        update.serve("/downgrade", redirect("http://" + update_host() + "/data"));
        // What stands before the @ is user information and the host is other.example, so an
        // address that merely begins like the update host must not pass for it.
        update.serve("/tricky", redirect("https://" + update_host() + "@other.example/data"));
    }

    static std::string update_host() { return context::build_app_config().update_host; }

    // Starts from the update host's settings and adds the `connect_to` entries of the other two.
    // Without the entry for other.example, a request that wrongly left the scope would not reach
    // the local server that counts it.
    net::TransportSettings transport() const {
        net::TransportSettings merged = update.transport();
        for (const auto* host : {&www, &other}) {
            auto more = host->transport().connect_to;
            merged.connect_to.insert(merged.connect_to.end(), more.begin(), more.end());
        }
        return merged;
    }

    HttpsTestHost update;
    HttpsTestHost www;
    HttpsTestHost other;
};

class HttpThroughTheBridge : public ::testing::Test {
protected:
    // Static because it runs in the constructor's initializer list, before the fixture is
    // complete. It gets the hosts as an argument, which are built by then.
    static shell::Builder builder(const Hosts& hosts) {
        shell::Builder b;
        b.plugin(std::make_unique<HttpPlugin>(hosts.transport()));
        return b;
    }

    HttpThroughTheBridge() : app(testing::make_test_context(), builder(hosts)) {
        EXPECT_TRUE(app.handle().create_window(
            shell::WindowAttributes{.label = "main", .url = "http://localhost:44548/"}));
        main = app.backend().window("main");
    }

    // Returns whether the command succeeded and its raw text. That text is a decimal request id
    // for `fetch`, JSON for the head and the chunks, and a plain message for an error.
    std::pair<bool, std::string> call(const std::string& command, const nlohmann::json& args) {
        return main->call("plugin:http|" + command, args.dump());
    }

    // A GET of `url` to its end: the response head with the whole body added, or the error.
    std::pair<bool, nlohmann::json> get(const std::string& url) {
        auto [ok, rid] = call("fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}}}});
        if (!ok) {
            return {false, rid};
        }
        auto [sent, head] = call("fetch_send", {{"rid", std::stoull(rid)}});
        if (!sent) {
            return {false, head};
        }
        // An error above is returned as a JSON string, while success gives an object, so callers
        // have to look at the flag before they use the value.
        nlohmann::json response = nlohmann::json::parse(head);
        std::string body;
        // The bound ends the loop if no chunk is ever marked done; the text gathered so far is
        // then returned and the caller's comparison judges it.
        for (int i = 0; i < 1000; ++i) {
            // Reading goes on with the id found in the response head, not with the one that
            // `fetch` gave.
            auto [read, chunk] = call("fetch_read_body", {{"rid", response["rid"]}});
            if (!read) {
                return {false, chunk};
            }
            auto parsed = nlohmann::json::parse(chunk);
            body += decode_base64(parsed["data"].get<std::string>());
            if (parsed["done"].get<bool>()) {
                break;
            }
        }
        response["body"] = body;
        return {true, response};
    }

    // The order matters: `app` is built from `hosts`, so `hosts` has to come first. Members are
    // destroyed in reverse, so the servers are still there while the app shuts down.
    Hosts hosts;
    TestApp app;
    std::shared_ptr<testing::HeadlessWindow> main;
};

TEST_F(HttpThroughTheBridge, RequestsReachTheUpdateHostAndNothingElse) {
    const std::string host = Hosts::update_host();
    struct Case {
        std::string url;
        bool ok;
        std::string body_or_error;
        std::string final_url;
    };
    // The messages tell two stages apart. Those that start with `request failed:` belong to URLs
    // that were in the scope but whose redirect was refused; the others are about the URL that the
    // page asked for. The `#part` case shows that the fragment is not in the reported URL.
    const Case cases[] = {
        {"https://" + host + "/data", true, "from the update host", "https://" + host + "/data"},
        {"https://www." + host + "/data", true, "from www", "https://www." + host + "/data"},
        {"https://" + host + "/to-www", true, "from www", "https://www." + host + "/data"},
        {"https://" + host + "/relative", true, "from the update host",
         "https://" + host + "/data"},
        {"https://" + host + "/data#part", true, "from the update host",
         "https://" + host + "/data"},
        {"https://other.example/data", false,
         "url not allowed by the scope: https://other.example/data", ""},
        {"http://" + host + "/data", false,
         "url not allowed by the scope: http://" + host + "/data", ""},
        {"https://" + host + ":8443/data", false,
         "url not allowed by the scope: https://" + host + ":8443/data", ""},
        {"https://" + host + "@other.example/data", false,
         "URLs with credentials are not allowed: https://" + host + "@other.example/data", ""},
        {"https://user:secret@" + host + "/data", false,
         "URLs with credentials are not allowed: https://user:secret@" + host + "/data", ""},
        {"https://" + host + "/away", false,
         "request failed: redirect to a URL outside the scope: https://other.example/data", ""},
        {"https://" + host + "/downgrade", false,
         "request failed: redirect to a URL outside the scope: http://" + host + "/data", ""},
        {"https://" + host + "/tricky", false,
         "request failed: the redirect is not a valid address: URLs with credentials are not "
         "allowed: https://" +
             host + "@other.example/data",
         ""},
        {"not a url", false, "invalid URL: not a url", ""},
        {"file:///etc/passwd", false, "only http and https URLs can be fetched: file:///etc/passwd",
         ""},
    };
    for (const auto& c : cases) {
        auto [ok, answer] = get(c.url);
        // Stops here on a mismatch, because the branches below read `answer` as an object or as a
        // string, and the wrong one would throw.
        ASSERT_EQ(ok, c.ok) << c.url << ": " << answer.dump();
        if (ok) {
            EXPECT_EQ(answer["status"], 200) << c.url;
            EXPECT_EQ(answer["body"], c.body_or_error) << c.url;
            EXPECT_EQ(answer["url"], c.final_url) << c.url;
        } else {
            EXPECT_EQ(answer.get<std::string>(), c.body_or_error) << c.url;
        }
    }
    // The messages alone would not show this: a client could report a refusal after it had already
    // contacted the other host.
    EXPECT_EQ(hosts.other.total_hits(), 0) << "a request left the scope";
}

TEST_F(HttpThroughTheBridge, TheResponseHeadCarriesStatusHeadersAndAnIdForTheBody) {
    hosts.update.serve("/missing", 404, "none here", "text/plain");
    auto [ok, answer] = get("https://" + Hosts::update_host() + "/missing");
    // A 404 is a successful call: the flag says that an answer came, and the status says what
    // kind.
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_EQ(answer["status"], 404);
    EXPECT_EQ(answer["statusText"], "Not Found");
    EXPECT_EQ(answer["body"], "none here");
    bool has_type = false;
    for (const auto& header : answer["headers"]) {
        // Each header is a pair of name and value, with the name in lower case. The whole list is
        // searched because the server may add headers of its own.
        has_type = has_type || (header[0] == "content-type" && header[1] == "text/plain");
    }
    EXPECT_TRUE(has_type) << answer["headers"].dump();
}

TEST_F(HttpThroughTheBridge, UnknownIdsAndBadRequestsGetClearErrors) {
    const std::string url = "https://" + Hosts::update_host() + "/data";
    // No request was created yet, so 999 is unknown to each command. Several cases sit just past a
    // bound: 256 is one more than a byte holds, and 21 is one more than the redirects allowed. The
    // line break in the X-A value would start a second header if it were sent on.
    const std::pair<std::pair<const char*, nlohmann::json>, std::string> cases[] = {
        {{"fetch_send", {{"rid", 999}}}, "unknown request id 999"},
        {{"fetch_read_body", {{"rid", 999}}}, "unknown request id 999"},
        {{"fetch_cancel", {{"rid", 999}}}, "unknown request id 999"},
        {{"fetch_cancel_body", {{"rid", 999}}}, "unknown request id 999"},
        {{"fetch_send", {{"rid", "1"}}},
         "invalid args `rid` for command `fetch_send`: expected a request id"},
        {{"fetch", nlohmann::json::object()}, "invalid args `clientConfig`: expected an object"},
        {{"fetch", {{"clientConfig", {{"url", url}, {"method", "TRACE"}}}}},
         "the method TRACE is not allowed"},
        {{"fetch", {{"clientConfig", {{"url", url}, {"method", "G T"}}}}},
         "invalid args `method`: expected an HTTP method"},
        {{"fetch", {{"clientConfig", {{"url", url}, {"headers", {{"Host", "other.example"}}}}}}},
         "the header Host is set by the client"},
        {{"fetch", {{"clientConfig", {{"url", url}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}}}},
         "invalid header: X-A"},
        {{"fetch", {{"clientConfig", {{"url", url}, {"data", {1, 256}}}}}},
         "invalid args `data`: expected bytes (0 to 255)"},
        {{"fetch", {{"clientConfig", {{"url", url}, {"maxRedirections", 21}}}}},
         "invalid args `maxRedirections`: expected 0 to 20"},
    };
    for (const auto& [request, error] : cases) {
        auto [ok, answer] = call(request.first, request.second);
        EXPECT_FALSE(ok) << request.first << " " << request.second.dump();
        EXPECT_EQ(answer, error) << request.first << " " << request.second.dump();
    }

    // One request now goes through its states, and each step is checked for what it refuses:
    // reading before the send, sending twice, and reading after the cancel. No method is given
    // here, so it may be left out.
    auto [ok, rid] = call("fetch", {{"clientConfig", {{"url", url}}}});
    ASSERT_TRUE(ok) << rid;
    EXPECT_EQ(call("fetch_read_body", {{"rid", std::stoull(rid)}}).second,
              "request " + rid + " has no response to read yet");
    ASSERT_TRUE(call("fetch_send", {{"rid", std::stoull(rid)}}).first);
    EXPECT_EQ(call("fetch_send", {{"rid", std::stoull(rid)}}).second,
              "request " + rid + " was already sent");
    EXPECT_TRUE(call("fetch_cancel_body", {{"rid", std::stoull(rid)}}).first);
    // Cancelling the body gives up the id as well, so this is the same error as for an id that
    // never existed.
    EXPECT_EQ(call("fetch_read_body", {{"rid", std::stoull(rid)}}).second,
              "unknown request id " + rid);
}

TEST_F(HttpThroughTheBridge, CallsWithoutAScopeAreRefused) {
    auto window = app.handle().get_window("main");
    ASSERT_TRUE(window);
    // A second plugin, called directly: the window's calls pass the access list, while this Invoke
    // is put together by hand and carries no scope.
    HttpPlugin plugin(hosts.transport());
    ASSERT_TRUE(plugin.start(app.handle()));
    std::optional<std::pair<bool, std::string>> answer;
    shell::Invoke invoke{*window, "main", "fetch",
                         nlohmann::json{{"clientConfig", {{"url", "https://example.org/"}}}},
                         shell::Responder([&](bool ok, std::string text) {
                             answer = std::make_pair(ok, std::move(text));
                         })};
    // The call itself succeeds, since the refusal is delivered through the responder and not
    // through the return value.
    ASSERT_TRUE(plugin.invoke(app.handle(), invoke));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::make_pair(false, std::string("fetch needs a scope to check addresses "
                                                         "against")));
    plugin.stop();
    // The port differs by one from the window's own 44548, which makes it another origin. The
    // empty arguments would give an error about `clientConfig` if the access list did not refuse
    // the call first.
    EXPECT_EQ(main->call("plugin:http|fetch", "{}", "http://localhost:44549").second,
              "Command plugin:http|fetch not allowed by ACL");
}

// Stands in for the scope that the app hands to the plugin. It has entries for the bare host and
// for the www form, both limited to https, so a test that needs another server has to add its own.
context::CommandScope update_host_scope() {
    const std::string host = Hosts::update_host();
    context::CommandScope scope;
    scope.allow = {{{"url", "https://" + host + "/*"}}, {{"url", "https://www." + host + "/*"}}};
    return scope;
}

RequestSpec get_spec(const std::string& path) {
    RequestSpec spec;
    spec.url = "https://" + Hosts::update_host() + path;
    return spec;
}

// A gate a test host's handler waits at until the test opens it (or the time runs out). Shared
// with the handler, and opened when the test's hold on it ends, so no handler outlives a test.
class Gate {
public:
    // A Gate cannot be copied or moved because of its once_flag, so the test and the handlers
    // share it through a pointer.
    static std::shared_ptr<Gate> make() { return std::make_shared<Gate>(); }
    void open() {
        // Setting a promise twice throws, and a gate may well be opened twice: by the test itself
        // and again by OpenAtEnd.
        std::call_once(opened_, [this] { promise_.set_value(); });
    }
    // Returns false when the time ran out, so a handler can tell an opened gate from an abandoned
    // one. Once open, the gate lets every later wait through at once.
    bool wait() const { return future_.wait_for(20s) == std::future_status::ready; }

private:
    std::once_flag opened_;
    std::promise<void> promise_;
    // Has to be declared after `promise_`, from which it is initialized. It is a shared future so
    // that more than one wait can use it, as get() on a plain one would use it up.
    std::shared_future<void> future_ = promise_.get_future().share();
};

// A failed ASSERT returns from the middle of a test; the destructor opens the gate on that way out
// too, so the server's handler does not have to sit out its 20 seconds.
struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
};

// The answer that `start` hands its callback, as a future.
template <class T, class Start>
std::future<Result<T>> answer_later(Start start) {
    // The callback holds the promise through a shared pointer, which lets it be copied although a
    // promise cannot be. It also keeps the promise alive when the test has stopped waiting and the
    // answer comes late.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    start([promise](Result<T> answer) { promise->set_value(std::move(answer)); });
    return future;
}

// Takes the future by value because get() uses it up. The 30 seconds are longer than a Gate's 20,
// so a handler stuck at a gate gives up before this does.
template <class T>
Result<T> wait_for(std::future<Result<T>> future) {
    if (future.wait_for(30s) != std::future_status::ready) {
        return make_error("no answer");
    }
    return future.get();
}

// Capturing by reference works here because answer_later runs the lambda before it returns; what
// lives on is `done`, which is moved into the client.
std::future<Result<ResponseHead>> send_later(HttpClient& client, std::uint64_t id) {
    return answer_later<ResponseHead>(
        [&](HttpClient::HeadAnswer done) { client.send(id, std::move(done)); });
}

std::future<Result<BodyChunk>> read_later(HttpClient& client, std::uint64_t id) {
    return answer_later<BodyChunk>(
        [&](HttpClient::ChunkAnswer done) { client.read_body(id, std::move(done)); });
}

// Blocks until the head is there or the wait runs out. Tests that have to act while a send is
// pending use send_later instead.
Result<ResponseHead> sent(HttpClient& client, std::uint64_t id) {
    return wait_for(send_later(client, id));
}

Result<BodyChunk> read(HttpClient& client, std::uint64_t id) {
    return wait_for(read_later(client, id));
}

class HttpClientCore : public ::testing::Test {
protected:
    // Gives a fresh copy each time, so a test can lower limits or set a cookie file before it
    // builds its client without touching another's.
    ClientSettings settings() const {
        ClientSettings s;
        s.transport = hosts.transport();
        return s;
    }

    Hosts hosts;
};

TEST_F(HttpClientCore, TheBodyStreamsInChunksBeforeTheServerIsDone) {
    auto gate = Gate::make();
    OpenAtEnd open_at_end{gate};
    // Larger than the 64 KiB that one chunk may hold, so this part takes at least two reads.
    const std::string first(100'000, 'a');
    const std::string second(50'000, 'b');
    // The lambdas copy the strings and the gate pointer, because the server runs them on its own
    // thread and may still do so when the test body has returned.
    hosts.update.serve("/stream", [=](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [=](std::size_t offset, httplib::DataSink& sink) {
                                                  // httplib calls the provider again and again with
                                                  // the number of bytes written so far: 0 at first,
                                                  // and 100000 once the first part is out.
                                                  if (offset == 0) {
                                                      return sink.write(first.data(), first.size());
                                                  }
                                                  if (!gate->wait()) {
                                                      // Returning false breaks off the response, so a gate
                                                      // that was not opened in time shows up as a failed
                                                      // read.
                                                      return false;
                                                  }
                                                  sink.write(second.data(), second.size());
                                                  sink.done();
                                                  return true;
                                              });
    });
    HttpClient client(settings());
    auto id = client.create(get_spec("/stream"), update_host_scope());
    ASSERT_TRUE(id) << id.error();
    auto head = sent(client, *id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);

    std::string body;
    // Stops exactly when the first part is complete. One more read would wait for the server,
    // which is itself waiting for the gate that is opened below.
    while (body.size() < first.size()) {
        auto chunk = read(client, *id);
        ASSERT_TRUE(chunk) << chunk.error();
        ASSERT_FALSE(chunk->done) << "the body ended early";
        ASSERT_LE(chunk->data.size(), 64u << 10);
        body += chunk->data;
    }
    EXPECT_EQ(body, first) << "the first part arrived while the server held the rest back";
    gate->open();
    while (true) {
        auto chunk = read(client, *id);
        ASSERT_TRUE(chunk) << chunk.error();
        body += chunk->data;
        if (chunk->done) {
            break;
        }
    }
    EXPECT_EQ(body, first + second);
    // The chunk marked done ends the request: it no longer counts as in flight, and its id is
    // unknown from then on without a cancel.
    EXPECT_EQ(client.in_flight(), 0u);
    EXPECT_EQ(read(client, *id).error(), "unknown request id " + std::to_string(*id));
}

TEST_F(HttpClientCore, CancellingARequestEndsItsWaitingSend) {
    auto gate = Gate::make();
    OpenAtEnd open_at_end{gate};
    hosts.update.serve("/slow", [gate](const httplib::Request&, httplib::Response& response) {
        gate->wait();
        response.set_content("late", "text/plain");
    });
    HttpClient client(settings());
    auto id = client.create(get_spec("/slow"), update_host_scope());
    ASSERT_TRUE(id);
    auto sending = send_later(client, *id);
    // Waits until the handler has been reached, so that the cancel meets a transfer under way and
    // not one that has yet to start.
    while (hosts.update.hits("/slow") == 0) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(client.cancel(*id));
    // Ten seconds are less than the gate's 20, so a send that ended merely because the handler
    // gave up would come too late to pass.
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "the send did not stop";
    EXPECT_EQ(sending.get().error(), "the request was cancelled");
    EXPECT_EQ(client.in_flight(), 0u);
}

TEST_F(HttpClientCore, CancellingTheBodyEndsAWaitingRead) {
    HttpClient client(settings());
    auto body_gate = Gate::make();
    // Declared after the client and so destroyed before it: on every way out the gate is open by
    // the time the client shuts down.
    OpenAtEnd open_body_at_end{body_gate};
    hosts.update.serve("/half", [body_gate](const httplib::Request&, httplib::Response& response) {
        // Not a text type, which the server would compress and so hold back.
        response.set_chunked_content_provider(
            "application/octet-stream", [body_gate](std::size_t offset, httplib::DataSink& sink) {
                // Enough to leave the server's buffer at once.
                if (offset == 0) {
                    const std::string part(100'000, 'p');
                    return sink.write(part.data(), part.size());
                }
                // The second call holds the connection open with nothing to send, which is what
                // leaves the client's read waiting.
                body_gate->wait();
                return false;
            });
    });
    auto reading = client.create(get_spec("/half"), update_host_scope());
    ASSERT_TRUE(reading);
    ASSERT_TRUE(sent(client, *reading));
    auto chunk = read(client, *reading);
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_FALSE(chunk->done);
    // All 100000 bytes are taken first. If some were still buffered, the next read would be
    // answered at once and there would be no waiting read to cancel.
    for (std::size_t received = chunk->data.size(); received < 100'000;) {
        chunk = read(client, *reading);
        ASSERT_TRUE(chunk) << chunk.error();
        received += chunk->data.size();
    }
    auto waiting = read_later(client, *reading);
    // Leaves the read time to settle into waiting before the cancel arrives.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.cancel(*reading));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the read did not stop";
    auto after = waiting.get();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "the request was cancelled");
}

TEST_F(HttpClientCore, LimitsOnBodiesAndRequestsInFlight) {
    hosts.update.serve("/big", 200, std::string(5000, 'x'), "text/plain");
    ClientSettings s = settings();
    s.max_response_body = 1000;
    s.max_request_body = 10;
    s.max_requests = 2;
    HttpClient client(s);

    auto big = client.create(get_spec("/big"), update_host_scope());
    ASSERT_TRUE(big);
    ASSERT_TRUE(sent(client, *big));
    Result<BodyChunk> chunk = read(client, *big);
    // Chunks within the first 1000 bytes may be delivered before the limit is hit, so the test
    // reads on until an error or the end.
    while (chunk && !chunk->done) {
        chunk = read(client, *big);
    }
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error(), "the response body is larger than 1000 bytes");

    RequestSpec post = get_spec("/data");
    post.method = "POST";
    // One byte over the limit of 10. The refusal comes from `create`, so nothing has been sent.
    post.body = std::string(11, 'y');
    EXPECT_EQ(client.create(post, update_host_scope()).error(),
              "the request body is larger than 10 bytes");

    // Both fit, so neither the failed /big nor the refused POST still takes up a place. Neither of
    // these two is sent, which shows that a request counts from its creation.
    ASSERT_TRUE(client.create(get_spec("/data"), update_host_scope()));
    ASSERT_TRUE(client.create(get_spec("/data"), update_host_scope()));
    EXPECT_EQ(client.create(get_spec("/data"), update_host_scope()).error(),
              "too many requests in flight (at most 2)");
}

TEST_F(HttpClientCore, BodiesGoOutAndASeeOtherTurnsAPostIntoAGet) {
    // Answers with method, content type and body, separated by spaces, so one string shows what
    // the server received.
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " " + request.get_header_value("Content-Type") + " " +
                                 request.body,
                             "text/plain");
    };
    hosts.update.serve("/echo", echo);
    hosts.update.serve("/see-other", [](const httplib::Request&, httplib::Response& response) {
        response.status = 303;
        response.set_header("Location", "/echo");
    });
    HttpClient client(settings());
    auto read_all = [&](const RequestSpec& spec) {
        auto id = client.create(spec, update_host_scope());
        EXPECT_TRUE(id);
        EXPECT_TRUE(sent(client, *id));
        std::string body;
        // The loop also ends on a failed read, and the body is then merely shorter; the comparison
        // in the caller has to notice it.
        for (auto chunk = read(client, *id); chunk; chunk = read(client, *id)) {
            body += chunk->data;
            if (chunk->done) {
                break;
            }
        }
        return body;
    };
    RequestSpec post = get_spec("/echo");
    // Given in lower case on purpose: the server must see `POST`.
    post.method = "post";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = R"({"a":1})";
    EXPECT_EQ(read_all(post), R"(POST application/json {"a":1})");

    post.url = "https://" + Hosts::update_host() + "/see-other";
    // Two spaces with nothing after them: after the 303 both the body and its Content-Type are
    // gone, along with the method.
    EXPECT_EQ(read_all(post), "GET  ");
}

TEST_F(HttpClientCore, LastingCookiesSurviveARestartInAPrivateFile) {
    hosts.update.serve("/login", [](const httplib::Request&, httplib::Response& response) {
        // Max-Age makes this a lasting cookie, while `session` below has no expiry and ends with
        // its client.
        response.set_header("Set-Cookie", "token=abc; Max-Age=3600; Path=/; Secure");
        // In httplib set_header adds a header and does not replace one of the same name, so both
        // cookies are sent.
        response.set_header("Set-Cookie", "session=1; Path=/");
        response.set_content("ok", "text/plain");
    });
    hosts.update.serve("/who", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    auto read_all = [](HttpClient& client, const std::string& path) {
        auto id = client.create(get_spec(path), update_host_scope());
        EXPECT_TRUE(id);
        EXPECT_TRUE(sent(client, *id));
        std::string body;
        for (auto chunk = read(client, *id); chunk; chunk = read(client, *id)) {
            body += chunk->data;
            if (chunk->done) {
                break;
            }
        }
        return body;
    };
    TempDir folder;
    ClientSettings s = settings();
    // The folder `data` does not exist yet, so the client has to create it before it can write the
    // jar.
    s.cookie_file = folder.path() / "data" / ".cookies";
    {
        // The first client has to end before the file is examined and the second one starts, hence
        // the block.
        HttpClient first(s);
        EXPECT_EQ(read_all(first, "/login"), "ok");
        const std::string both = read_all(first, "/who");
        EXPECT_NE(both.find("token=abc"), std::string::npos) << both;
        EXPECT_NE(both.find("session=1"), std::string::npos) << both;
    }
    struct stat info {};
    ASSERT_EQ(::stat(s.cookie_file.c_str(), &info), 0);
    // The mask leaves the permission bits, and 0600 means reading and writing for the owner and
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    HttpClient second(s);
    // Compares the whole header, so it also shows that the session cookie did not come back from
    // the file.
    EXPECT_EQ(read_all(second, "/who"), "token=abc");
}

// Folds success and failure into one string, so that a single comparison covers both and a failure
// prints the reason.
std::string outcome(const Result<std::string>& answer) {
    return answer ? *answer : "error: " + answer.error();
}

// The whole body of a sent request, or the first error.
Result<std::string> read_all(HttpClient& client, std::uint64_t id) {
    // What was read before an error is dropped, so a caller gets either the whole body or the
    // error, not a part that looks complete.
    std::string body;
    while (true) {
        auto chunk = read(client, id);
        if (!chunk) {
            return make_error(chunk.error());
        }
        body += chunk->data;
        if (chunk->done) {
            return body;
        }
    }
}

TEST_F(HttpClientCore, DrippingServersHoldOnlyTheirOwnRequestsAndEndAtTheDeadline) {
    testing::DripServer drip(100ms);
    ASSERT_NE(drip.port(), 0);
    ClientSettings s = settings();
    s.request_deadline = 2s;
    HttpClient client(s);
    const std::string drip_url = "http://127.0.0.1:" + std::to_string(drip.port()) + "/drip";
    context::CommandScope scope = update_host_scope();
    // The drip server speaks plain http on a port of its own, which the update host's scope does
    // not cover.
    scope.allow.push_back({{"url", "http://127.0.0.1:" + std::to_string(drip.port()) + "/*"}});

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<Result<ResponseHead>>> drips;
    for (int i = 0; i < 6; ++i) {
        RequestSpec spec;
        spec.url = drip_url;
        auto id = client.create(spec, scope);
        ASSERT_TRUE(id) << id.error();
        drips.push_back(send_later(client, *id));
    }
    // The ordinary request below proves something only if all six are already held by the server.
    // The 10 seconds bound the wait if one of them does not arrive.
    while (drip.requests() < 6 && std::chrono::steady_clock::now() - began < 10s) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(drip.requests(), 6);

    const auto asked = std::chrono::steady_clock::now();
    auto id = client.create(get_spec("/data"), update_host_scope());
    ASSERT_TRUE(id);
    auto head = sent(client, *id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(outcome(read_all(client, *id)), "from the update host");
    // One second is below the 2 second deadline of the dripping requests, so a request that had to
    // queue until they ended would be too slow.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s)
        << "an ordinary request waited behind the dripping ones";

    for (auto& dripping : drips) {
        auto answer = wait_for(std::move(dripping));
        ASSERT_FALSE(answer);
        // The error comes from the send: the steady trickle of bytes does not extend the deadline,
        // and no head was handed over before it.
        EXPECT_EQ(answer.error(), "request failed: no whole answer within 2 s");
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound shows that the requests were not cut off early. The upper one also shows
    // that they ran side by side, as six deadlines in a row would take 12 seconds.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s) << "the dripping requests outlived their deadline";
    EXPECT_EQ(client.in_flight(), 0u);
}

TEST_F(HttpClientCore, ABodyLargerThanTheBufferArrivesWholeWhileThePageReadsSlowly) {
    std::string large(600'000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide the 4096 of a chunk, so a
        // lost or swapped chunk shifts the bytes and the comparison notices.
        large[i] = static_cast<char>((i * 7919) % 251);
    }
    hosts.update.serve("/large", 200, large, "application/octet-stream");
    ClientSettings s = settings();
    // The body is about 37 times this buffer, so the transfer has to pause and go on again and
    // again as the test reads.
    s.max_buffered = 16u << 10;
    s.max_chunk = 4u << 10;
    s.stall_timeout = 1s;
    HttpClient client(s);
    auto id = client.create(get_spec("/large"), update_host_scope());
    ASSERT_TRUE(id);
    ASSERT_TRUE(sent(client, *id));
    // Longer than the stall time: the transfer waits for the page, not for its server.
    std::this_thread::sleep_for(1500ms);
    auto body = read_all(client, *id);
    ASSERT_TRUE(body) << body.error();
    // Compared inside EXPECT_TRUE so that a failure prints a size and not 600000 bytes twice.
    EXPECT_TRUE(*body == large) << body->size() << " bytes arrived";
}

TEST_F(HttpClientCore, ACompressedBodyIsLimitedByItsExpandedSize) {
    ClientSettings s = settings();
    HttpClient client(s);
    // The limit is left at its default, and the cases count on it lying between 8 MiB, which has
    // to pass, and 128 MiB, which has to fail.
    const std::string too_large =
        "the response body is larger than " + std::to_string(s.max_response_body) + " bytes";
    struct Case {
        std::string encoding;
        int mebibytes;
        std::string outcome;
    };
    const Case cases[] = {
        {"br", 128, "error: " + too_large},
        {"gzip", 128, "error: " + too_large},
        {"br", 8, std::string(8u << 20, '\0')},
        {"gzip", 8, std::string(8u << 20, '\0')},
    };
    for (const auto& c : cases) {
        const std::string body = testing::compressed_zeros(c.encoding, c.mebibytes);
        // Makes sure that the bytes on the wire stay below 1 MiB, so that a refusal can come only
        // from the expanded size.
        ASSERT_LT(body.size(), 1u << 20) << c.encoding;
        // Each round serves the same path again and counts on the newest handler to answer. The
        // handler copies the body and the case, because it runs on the server's side.
        hosts.update.serve("/packed",
                           [body, c](const httplib::Request&, httplib::Response& response) {
                               response.set_header("Content-Encoding", c.encoding);
                               response.set_content(body, "application/octet-stream");
                           });
        auto id = client.create(get_spec("/packed"), update_host_scope());
        ASSERT_TRUE(id) << id.error();
        auto head = sent(client, *id);
        ASSERT_TRUE(head) << head.error();
        // The page reads late: the buffer is full and the rest waits meanwhile.
        std::this_thread::sleep_for(500ms);
        // For the large cases this is the error text, for the small ones 8388608 zero bytes. Sizes
        // are compared first, and a mismatch prints at most 200 characters.
        const std::string got = outcome(read_all(client, *id));
        EXPECT_EQ(got.size(), c.outcome.size()) << c.encoding << " " << c.mebibytes;
        EXPECT_TRUE(got == c.outcome)
            << c.encoding << " " << c.mebibytes << ": " << got.substr(0, 200);
    }
}

// A GET of `path` on the update host to its end: the body, or the first error.
Result<std::string> fetch(HttpClient& client, const std::string& path) {
    auto id = client.create(get_spec(path), update_host_scope());
    if (!id) {
        return make_error(id.error());
    }
    // The head is dropped once it is there, so callers see the body but neither the status nor the
    // final URL.
    if (auto head = sent(client, *id); !head) {
        return make_error(head.error());
    }
    return read_all(client, *id);
}

TEST_F(HttpClientCore, ARefusedResponseStoresNoneOfItsCookies) {
    // Builds a handler that sets the cookies whatever the status, so a refused response differs
    // from an accepted one in just the property that gets it refused.
    auto with_cookies = [](std::vector<std::string> cookies, int status, std::string body,
                           std::string location = "") {
        return [=](const httplib::Request&, httplib::Response& response) {
            for (const auto& cookie : cookies) {
                response.set_header("Set-Cookie", cookie);
            }
            response.status = status;
            if (!location.empty()) {
                response.set_header("Location", location);
            }
            response.set_content(body, "application/octet-stream");
        };
    };
    // This is the cookie that responses below try to remove. Where `kept=; Max-Age=0` has no Path,
    // the default applies, which for a path of one segment such as /big is `/`, so it means this
    // same cookie.
    hosts.update.serve("/login", with_cookies({"kept=1; Max-Age=3600; Path=/"}, 200, "ok"));
    // Refused for its size: it would add a cookie and remove the one there is.
    hosts.update.serve("/big", with_cookies({"big=1; Max-Age=3600; Path=/", "kept=; Max-Age=0"},
                                            200, std::string(5000, 'x')));
    // Refused as a redirect out of the scope.
    hosts.update.serve("/away", with_cookies({"away=1; Max-Age=3600; Path=/"}, 302, "",
                                             "https://other.example/data"));
    // A loop whose hops set and remove cookies, refused at the redirect limit.
    hosts.update.serve(
        "/loop-a",
        with_cookies({"loop_a=1; Max-Age=3600; Path=/", "kept=; Max-Age=0"}, 302, "", "/loop-b"));
    // This cookie has no Max-Age and so would not reach the file in any case; the request to /who
    // is what shows that it was not kept.
    hosts.update.serve("/loop-b", with_cookies({"loop_b=1; Path=/"}, 302, "", "/loop-a"));
    // An in-scope hop, then a redirect out of the scope.
    hosts.update.serve("/via", with_cookies({"via=1; Max-Age=3600; Path=/"}, 302, "", "/away"));
    // Taken: its removal counts.
    hosts.update.serve("/logout", with_cookies({"kept=; Max-Age=0; Path=/"}, 200, "bye"));
    // Taken with the response it leads to, and sent on to it.
    hosts.update.serve("/hop", with_cookies({"hop=1; Max-Age=3600; Path=/"}, 302, "", "/who"));
    hosts.update.serve("/who", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    TempDir folder;
    ClientSettings s = settings();
    s.max_response_body = 1000;
    s.cookie_file = folder.path() / ".cookies";
    {
        HttpClient client(s);
        ASSERT_EQ(outcome(fetch(client, "/login")), "ok");
        EXPECT_EQ(fetch(client, "/big").error(), "the response body is larger than 1000 bytes");
        const std::string out_of_scope =
            "request failed: redirect to a URL outside the scope: https://other.example/data";
        EXPECT_EQ(fetch(client, "/away").error(), out_of_scope);
        EXPECT_EQ(fetch(client, "/loop-a").error(), "request failed: too many redirects");
        EXPECT_EQ(fetch(client, "/via").error(), out_of_scope);
        // An exact match proves both halves: no refused response added a cookie, and none of their
        // removals took effect.
        EXPECT_EQ(outcome(fetch(client, "/who")), "kept=1");
    }
    const std::string file = read_file(s.cookie_file);
    // The tabs tie name and value together as neighbouring fields. This check also guards the ones
    // below, which an empty file would pass.
    EXPECT_NE(file.find("\tkept\t1"), std::string::npos) << file;
    for (const char* refused : {"big", "away", "loop", "via"}) {
        EXPECT_EQ(file.find(refused), std::string::npos) << refused << " in " << file;
    }

    // Starts from the file alone, so what it sends is what the first client wrote down.
    HttpClient again(s);
    EXPECT_EQ(outcome(fetch(again, "/who")), "kept=1");
    EXPECT_EQ(outcome(fetch(again, "/logout")), "bye");
    EXPECT_EQ(outcome(fetch(again, "/who")), "");
    // The answer comes from /who, reached through the redirect: the cookie set on the way is
    // already sent with the next hop of the same request.
    EXPECT_EQ(outcome(fetch(again, "/hop")), "hop=1");
    EXPECT_EQ(outcome(fetch(again, "/who")), "hop=1");
}

// Answers `body` and sets each of `cookies`.
auto setting(std::vector<std::string> cookies, std::string body = "ok") {
    // The lambda owns both values, so the handler can be called as often as the server likes after
    // this function has returned.
    return [cookies = std::move(cookies), body = std::move(body)](const httplib::Request&,
                                                                  httplib::Response& response) {
        for (const auto& cookie : cookies) {
            response.set_header("Set-Cookie", cookie);
        }
        response.set_content(body, "text/plain");
    };
}

// Answers the names of the cookies that the request carries, in order of their names.
void serve_cookie_names(testing::HttpsTestHost& host, const std::string& path) {
    host.serve(path, [](const httplib::Request& request, httplib::Response& response) {
        // The set sorts the names, so the result does not depend on the order in which the client
        // sends its cookies. Values are left out because some are thousands of bytes long.
        std::set<std::string> names;
        std::istringstream pairs(request.get_header_value("Cookie"));
        for (std::string pair; std::getline(pairs, pair, ';');) {
            // After the first, each piece starts with a space: from `a=1; b=2` comes ` b=2`, where
            // the name starts at 1 and the `=` is at 2, so one character is taken. Without a
            // Cookie header the loop does not run and the answer is empty.
            const auto start = pair.find_first_not_of(' ');
            names.insert(pair.substr(start, pair.find('=') - start));
        }
        std::string text;
        for (const auto& name : names) {
            text += (text.empty() ? "" : ",") + name;
        }
        response.set_content(text, "text/plain");
    });
}

TEST_F(HttpClientCore, ACookieBeyondTheSizeLimitIsNotKeptAndAHugeOneEndsAtTheLimit) {
    // The name `at` adds the 2 missing bytes and meets the limit exactly. `over` has a name of 4
    // and one more `v`, which puts it 3 bytes past.
    const std::string at_limit(net::max_cookie_name_value_bytes - 2, 'v');
    hosts.update.serve("/sizes", setting({"at=" + at_limit + "; Path=/",
                                          "over=" + at_limit + "v; Path=/", "small=1; Path=/"}));
    // One mebibyte in a single header. Unlike a cookie slightly over its limit, which is left out
    // while the response is delivered, this fails the whole request.
    hosts.update.serve("/huge", setting({"huge=" + std::string(1u << 20, 'h')}));
    serve_cookie_names(hosts.update, "/who");
    HttpClient client(settings());
    EXPECT_EQ(outcome(fetch(client, "/sizes")), "ok") << "the response was not delivered";
    EXPECT_EQ(outcome(fetch(client, "/who")), "at,small");
    EXPECT_EQ(outcome(fetch(client, "/huge")), "error: the response headers are too large");
    // The failed response changed nothing in the jar.
    EXPECT_EQ(outcome(fetch(client, "/who")), "at,small");
}

// A response may remove a cookie that its request did not carry, of another path.
TEST_F(HttpClientCore, AResponseRemovesACookieOfAnotherPath) {
    hosts.update.serve("/login", setting({"sid=1; Path=/account", "theme=dark; Path=/"}));
    // The path /logout does not lie under /account, so the request comes without `sid`, and yet
    // the response may remove it. The removal has to name the same path, or it would mean another
    // cookie.
    hosts.update.serve("/logout", setting({"sid=; Max-Age=0; Path=/account"}, "bye"));
    serve_cookie_names(hosts.update, "/account/who");
    serve_cookie_names(hosts.update, "/who");
    HttpClient client(settings());
    ASSERT_EQ(outcome(fetch(client, "/login")), "ok");
    // Checks that the paths are told apart before the removal; otherwise the last expectation
    // could hold for the wrong reason.
    EXPECT_EQ(outcome(fetch(client, "/who")), "theme");
    EXPECT_EQ(outcome(fetch(client, "/account/who")), "sid,theme");
    ASSERT_EQ(outcome(fetch(client, "/logout")), "bye");
    EXPECT_EQ(outcome(fetch(client, "/account/who")), "theme");
}

// A host sets more cookies than a request can carry: the jar keeps a domain's count, and the
// request carries the most recently set, however many old ones there are.
TEST_F(HttpClientCore, AFloodOfLargeCookiesLeavesTheNewestSent) {
    hosts.update.serve("/flood", [](const httplib::Request& request, httplib::Response& response) {
        for (int i = 0; i < 50; ++i) {
            // The round and the index make each name unique, so five rounds set 250 different
            // cookies and none replaces an earlier one.
            const std::string name = "f" + request.get_param_value("n") + "_" + std::to_string(i);
            response.set_header(
                "Set-Cookie", name + "=" +
                                  std::string(net::max_cookie_name_value_bytes - name.size(), 'v') +
                                  "; Max-Age=3600; Path=/");
        }
        response.set_content("ok", "text/plain");
    });
    hosts.update.serve("/small", setting({"small=1; Max-Age=3600; Path=/"}));
    serve_cookie_names(hosts.update, "/who");
    TempDir folder;
    ClientSettings s = settings();
    s.cookie_file = folder.path() / ".cookies";
    {
        HttpClient client(s);
        ASSERT_EQ(outcome(fetch(client, "/small")), "ok");
        // Run one after another, so the last cookie of the last round, `f4_49`, is the newest of
        // them all.
        for (int n = 0; n < 5; ++n) {
            ASSERT_EQ(outcome(fetch(client, "/flood?n=" + std::to_string(n))), "ok");
        }
        // The newest big one, and the small one that was set first and sent since.
        EXPECT_EQ(outcome(fetch(client, "/who")), "f4_49,small");
    }
    const std::string file = read_file(s.cookie_file);
    // Counts line ends: one line for each cookie kept and one line besides. So the jar was cut to
    // the domain's count, and not below it.
    EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')),
              1 + net::max_cookies_per_domain);
    // The same answer after a restart shows that the file preserves which cookies are the most
    // recent, not just the cookies themselves.
    HttpClient again(s);
    EXPECT_EQ(outcome(fetch(again, "/who")), "f4_49,small");
}

} // namespace
} // namespace merrowtalk::plugins::http
