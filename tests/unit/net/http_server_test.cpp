#include "net/http_server.hpp"
#include "support/raw_http.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace merrowtalk::net {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;
using testing::SlowClient;

Answer echo_target(const RequestHead& head) {
    Answer answer;
    answer.add_header("Content-Type", "text/plain");
    answer.set_body(std::vector<std::uint8_t>(head.target.begin(), head.target.end()));
    return answer;
}

// Polls `condition` for up to `limit`: for effects that follow a deadline of the server.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class HttpServer : public ::testing::Test {
protected:
    void serve(Server::Limits limits, Server::Handler handler = echo_target) {
        server_ = std::make_unique<Server>(std::move(handler), limits);
        auto port = server_->listen("127.0.0.1", 0);
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
        server_->start();
    }

    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

TEST_F(HttpServer, AnswersPipelinedRequestsInOrderOnOneConnection) {
    serve({});
    RawSocket socket(AF_INET, port_);
    ASSERT_TRUE(socket.ok());
    ASSERT_TRUE(socket.send_all("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
                                "HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    const std::string stream = socket.read_until_closed(5s);
    // The HEAD answer has no body: read the three answers one by one.
    const std::size_t second = stream.find("HTTP/1.1", 1);
    const std::size_t third = stream.find("HTTP/1.1", second + 1);
    ASSERT_NE(third, std::string::npos) << stream;
    auto one = testing::parse_answers(stream.substr(0, second));
    auto two = testing::parse_answers(stream.substr(second, third - second), true);
    auto three = testing::parse_answers(stream.substr(third));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(one[0].body, "/one");
    EXPECT_EQ(one[0].count("connection"), 0u);
    EXPECT_EQ(two[0].header("content-length"), "4");
    EXPECT_EQ(stream.substr(third - 4, 4), "\r\n\r\n") << "no body after the HEAD answer";
    EXPECT_EQ(three[0].body, "/three");
    EXPECT_EQ(three[0].header("connection"), "close");
}

TEST_F(HttpServer, ClosesAfterARequestWithABodyWithoutLosingTheAnswer) {
    serve({});
    for (const std::string framing :
         {"Content-Length: 200000\r\n", "Transfer-Encoding: chunked\r\n"}) {
        RawSocket socket(AF_INET, port_);
        ASSERT_TRUE(socket.ok());
        // The body stays unread; a plain close would reset the connection under the answer.
        std::string request = "PUT /upload HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n";
        std::thread writer(
            [&socket, request] { (void)socket.send_all(request + std::string(200000, 'x')); });
        const auto answers = testing::parse_answers(socket.read_until_closed(5s));
        writer.join();
        ASSERT_EQ(answers.size(), 1u) << framing;
        EXPECT_EQ(answers[0].status, 200) << framing;
        EXPECT_EQ(answers[0].body, "/upload") << framing;
        EXPECT_EQ(answers[0].header("connection"), "close") << framing;
    }
}

TEST_F(HttpServer, HTTP10ConnectionsCloseAfterOneAnswer) {
    serve({});
    auto res = testing::raw_exchange(AF_INET, port_, "GET /old HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/old");
    EXPECT_EQ(res->header("connection"), "close");
}

TEST_F(HttpServer, AHandlerThatThrowsAnswersInternalError) {
    serve({}, [](const RequestHead&) -> Answer { throw std::runtime_error("boom"); });
    auto res = testing::raw_exchange(AF_INET, port_,
                                     "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "internal error: boom");
    EXPECT_EQ(res->header("x-content-type-options"), "nosniff");
}

TEST_F(HttpServer, DropsARequestThatDoesNotArriveWholeInTime) {
    Server::Limits limits;
    limits.head_deadline = 300ms;
    serve(limits);
    // A byte every 50 ms keeps any per-read time-out from firing; the request's own does.
    SlowClient trickling(AF_INET, port_, 50ms);
    ASSERT_TRUE(trickling.started());
    EXPECT_TRUE(eventually([&] { return !trickling.held_open(); }));

    // An idle keep-alive connection is held no longer than that either.
    RawSocket idle(AF_INET, port_);
    ASSERT_TRUE(idle.send_all("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string answer = idle.read_until_closed(5s);
    EXPECT_EQ(testing::parse_answers(answer).size(), 1u);
}

TEST_F(HttpServer, ANewConnectionBeyondTheCapClosesTheStalest) {
    Server::Limits limits;
    limits.max_connections = 4;
    serve(limits);
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<SlowClient>(AF_INET, port_, 1500ms));
        ASSERT_TRUE(slow.back()->started());
        // Each is taken in before the next comes, so their order is known.
        std::this_thread::sleep_for(30ms);
    }
    auto res = testing::raw_exchange(
        AF_INET, port_, "GET /fresh HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "/fresh");
    EXPECT_TRUE(eventually([&] { return !slow[0]->held_open(); }));
    for (std::size_t i = 1; i < slow.size(); ++i) {
        EXPECT_TRUE(slow[i]->held_open()) << i;
    }
}

// Answers "/large" with `large` (static), anything else with its target.
Server::Handler large_or_echo(const std::string& large) {
    return [&large](const RequestHead& head) {
        if (head.target == "/large") {
            Answer answer;
            answer.set_static_body(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(large.data()), large.size()));
            return answer;
        }
        return echo_target(head);
    };
}

// Sends `request` and reads until one whole answer to it has come.
bool exchange_on(const RawSocket& socket, const std::string& request) {
    if (!socket.send_all(request)) {
        return false;
    }
    std::string stream;
    char buffer[4096];
    while (testing::parse_answers(stream).empty() ||
           testing::parse_answers(stream).front().body.size() <
               std::stoul(testing::parse_answers(stream).front().header("content-length"))) {
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        stream.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what arrives, a piece at a time with a pause after each, until the peer closes or
// `stop` is set: a client that takes its answer slowly but steadily. Answers the bytes read.
std::size_t read_steadily(const RawSocket& socket, const std::atomic<bool>& stop) {
    std::size_t total = 0;
    char buffer[16384];
    while (!stop) {
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(5ms);
    }
    return total;
}

TEST_F(HttpServer, AnAnswerWhoseClientTakesNothingIsGivenUpAfterTheStallLimit) {
    Server::Limits limits;
    limits.stall_deadline = 500ms;
    const std::string large(8u << 20, 'l');
    serve(limits, large_or_echo(large));

    // Takes its answer slowly, for several times the stall limit: it is never given up.
    RawSocket steady(AF_INET, port_, 16384);
    ASSERT_TRUE(steady.send_all("GET /large HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::atomic<bool> stop_reading{false};
    std::size_t taken = 0;
    std::thread reader([&] { taken = read_steadily(steady, stop_reading); });

    // Takes nothing at all, through a small window.
    RawSocket stalled(AF_INET, port_, 4096);
    ASSERT_TRUE(stalled.send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return stalled.peer_gone(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 450ms) << "given up before its time";

    reader.join();
    EXPECT_GT(taken, large.size()) << "the steady reader's answer was cut off";
}

TEST_F(HttpServer, AtTheCapTheMostExpendableConnectionGoesFirst) {
    Server::Limits limits;
    limits.max_connections = 5;
    limits.head_deadline = 20s;
    limits.linger = 20s;
    limits.stall_deadline = 20s;
    const std::string large(32u << 20, 'l');
    serve(limits, large_or_echo(large));

    // An answer its client stops taking at once, older than the page's last request.
    RawSocket stalled(AF_INET, port_, 4096);
    ASSERT_TRUE(stalled.send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    RawSocket kept_alive(AF_INET, port_);
    ASSERT_TRUE(exchange_on(kept_alive, "GET /k HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawSocket lingering(AF_INET, port_);
    ASSERT_TRUE(exchange_on(lingering, "GET /l HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    RawSocket unasked(AF_INET, port_);
    RawSocket taking(AF_INET, port_, 65536);
    ASSERT_TRUE(taking.send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::atomic<bool> stop_reading{false};
    std::thread reader([&] { (void)read_steadily(taking, stop_reading); });
    std::this_thread::sleep_for(300ms);

    // The lingering one has its answer's end already: it is gone once a byte sent to it is
    // refused.
    const auto lingering_gone = [&lingering] {
        (void)lingering.send_all("x");
        std::this_thread::sleep_for(20ms);
        pollfd p{lingering.fd(), 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
    };
    // Each newcomer is served and stays; each makes room by giving up one of the others.
    const std::vector<std::pair<std::function<bool()>, std::string>> order{
        {[&unasked] { return unasked.peer_gone(); }, "without a request"},
        {lingering_gone, "lingering"},
        {[&stalled] { return stalled.peer_gone(); }, "with a stalled answer"},
        {[&kept_alive] { return kept_alive.peer_gone(); }, "kept alive"}};
    std::vector<std::unique_ptr<RawSocket>> newcomers;
    for (std::size_t i = 0; i < order.size(); ++i) {
        newcomers.push_back(std::make_unique<RawSocket>(AF_INET, port_));
        ASSERT_TRUE(exchange_on(*newcomers.back(), "GET /new HTTP/1.1\r\nHost: h\r\n\r\n"))
            << "newcomer " << i << " was not served";
        EXPECT_TRUE(eventually(order[i].first, 2s))
            << "the connection " << order[i].second << " should have gone now";
        for (std::size_t later = i + 1; later < order.size(); ++later) {
            EXPECT_FALSE(order[later].first())
                << "the connection " << order[later].second << " went too early";
        }
    }
    EXPECT_FALSE(taking.peer_gone()) << "an answer still being taken goes last";
    stop_reading = true;
    reader.join();
}

TEST_F(HttpServer, AFreshConnectionIsServedWhenEveryOtherIsAnAnswerInFlight) {
    Server::Limits limits;
    limits.max_connections = 4;
    const std::string large(16u << 20, 'l');
    serve(limits, large_or_echo(large));
    std::vector<std::unique_ptr<RawSocket>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<RawSocket>(AF_INET, port_, 4096));
        ASSERT_TRUE(stalled.back()->send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Each is answered before the next comes, so the order of their last progress is known.
        std::this_thread::sleep_for(50ms);
    }
    auto res = testing::raw_exchange(
        AF_INET, port_, "GET /fresh HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 2s);
    ASSERT_TRUE(res) << "the newcomer was refused";
    EXPECT_EQ(res->body, "/fresh");
    EXPECT_TRUE(eventually([&] { return stalled[0]->peer_gone(); }));
    for (std::size_t i = 1; i < stalled.size(); ++i) {
        EXPECT_FALSE(stalled[i]->peer_gone()) << i;
    }
}

// Connections that come while the server is busy are let in together, their requests read only
// afterwards: the later ones make room with the others, never with the one let in just before.
TEST_F(HttpServer, ConnectionsLetInTogetherDoNotMakeRoomWithEachOther) {
    Server::Limits limits;
    limits.max_connections = 4;
    const std::string large(16u << 20, 'l');
    serve(limits, [&large](const RequestHead& head) {
        if (head.target == "/busy") {
            std::this_thread::sleep_for(300ms);
        }
        return large_or_echo(large)(head);
    });
    std::vector<std::unique_ptr<RawSocket>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::make_unique<RawSocket>(AF_INET, port_, 4096));
        ASSERT_TRUE(stalled.back()->send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
        std::this_thread::sleep_for(50ms);
    }
    RawSocket busy(AF_INET, port_);
    ASSERT_TRUE(busy.send_all("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(100ms);

    // Both wait in the queue of the listener while the server answers /busy.
    std::vector<std::unique_ptr<RawSocket>> together;
    for (const char* target : {"/first", "/second"}) {
        together.push_back(std::make_unique<RawSocket>(AF_INET, port_));
        ASSERT_TRUE(together.back()->send_all("GET " + std::string(target) +
                                              " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    }
    for (std::size_t i = 0; i < together.size(); ++i) {
        const std::string answer = together[i]->read_until_closed(3s);
        EXPECT_NE(answer.find(i == 0 ? "/first" : "/second"), std::string::npos)
            << "the connection let in " << (i == 0 ? "first" : "second")
            << " was given up: " << answer;
    }
    EXPECT_TRUE(eventually([&] { return stalled[0]->peer_gone() && stalled[1]->peer_gone(); }));
}

TEST_F(HttpServer, AtTheCapConnectionsWithoutARequestGoBeforeThePagesAndAnAnswerInFlight) {
    Server::Limits limits;
    limits.max_connections = 8;
    // Large enough to stay in flight while its client reads nothing.
    const std::string large(16u << 20, 'l');
    serve(limits, large_or_echo(large));
    // The page's connections: served, and kept alive for their next request.
    std::vector<std::unique_ptr<RawSocket>> page;
    for (int i = 0; i < 3; ++i) {
        page.push_back(std::make_unique<RawSocket>(AF_INET, port_));
        ASSERT_TRUE(page.back()->send_all("GET /asset HTTP/1.1\r\nHost: h\r\n\r\n"));
        char buffer[256];
        ASSERT_GT(::recv(page.back()->fd(), buffer, sizeof buffer, 0), 0);
    }
    // One whose answer is on its way and not yet taken.
    RawSocket taking(AF_INET, port_);
    ASSERT_TRUE(taking.send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(100ms);

    // A flood of connections that never ask for anything.
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(std::make_unique<RawSocket>(AF_INET, port_));
    }
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < page.size(); ++i) {
        ASSERT_TRUE(page[i]->send_all("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
        char buffer[256];
        const ssize_t n = ::recv(page[i]->fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "the page's connection " << i << " was given up";
        EXPECT_NE(std::string(buffer, static_cast<std::size_t>(n)).find("/again"),
                  std::string::npos);
    }
    const std::string answer = taking.read_until_closed(3s);
    EXPECT_GT(answer.size(), large.size()) << "the answer in flight was cut off";
    EXPECT_TRUE(eventually([&] { return !flood.front()->peer_open(); }));
}

TEST_F(HttpServer, BodyLengthsThatDisagreeAreRefused) {
    serve({});
    const std::pair<std::string, int> cases[] = {
        {"Content-Length: 5\r\nContent-Length: 6\r\n", 400},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", 400},
        {"Content-Length: 5, 6\r\n", 400},
        // The same length twice is one length.
        {"Content-Length: 5\r\nContent-Length: 005\r\n", 200},
    };
    for (const auto& [framing, status] : cases) {
        auto res = testing::raw_exchange(
            AF_INET, port_, "POST /x HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n12345", 2s);
        ASSERT_TRUE(res) << framing;
        EXPECT_EQ(res->status, status) << framing;
        EXPECT_EQ(res->header("connection"), "close") << framing;
    }
}

TEST_F(HttpServer, ARefusedHeadRequestGetsNoBody) {
    serve({});
    for (const std::string framing :
         {"Content-Length: x\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n"}) {
        RawSocket socket(AF_INET, port_);
        ASSERT_TRUE(socket.send_all("HEAD /x HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n"));
        const std::string stream = socket.read_until_closed(5s);
        const auto answers = testing::parse_answers(stream, true);
        ASSERT_EQ(answers.size(), 1u) << framing;
        EXPECT_EQ(answers[0].status, 400) << framing;
        EXPECT_NE(answers[0].header("content-length"), "0") << framing;
        EXPECT_TRUE(stream.ends_with("\r\n\r\n")) << "a body after the head: " << stream;
    }
}

TEST_F(HttpServer, StoppingJoinsAndClosesEveryConnection) {
    serve({});
    SlowClient slow(AF_INET, port_, 1500ms);
    RawSocket idle(AF_INET, port_);
    ASSERT_TRUE(slow.started());
    ASSERT_TRUE(idle.ok());
    std::this_thread::sleep_for(50ms);
    server_.reset();
    EXPECT_TRUE(eventually([&] { return !slow.held_open() && !idle.peer_open(); }, 2s));
    EXPECT_FALSE(RawSocket(AF_INET, port_).ok()) << "the listener is closed";
}

TEST(HttpServerListen, RefusesAPortThatIsTaken) {
    Server first(echo_target);
    auto port = first.listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    Server second(echo_target);
    EXPECT_FALSE(second.listen("127.0.0.1", *port));
    EXPECT_FALSE(second.listen("localhost", 0)) << "numeric addresses only";
}

} // namespace
} // namespace merrowtalk::net
