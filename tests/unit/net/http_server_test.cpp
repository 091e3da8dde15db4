#include "net/http_server.hpp"
#include "support/kernel_sockets.hpp"
#include "support/raw_http.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <span>
#include <sstream>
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
    limits.stall_deadline = 1s;
    const std::string large(8u << 20, 'l');
    serve(limits, large_or_echo(large));

    // Takes its answer slowly, for more than twice the stall limit: it is never given up.
    RawSocket steady(AF_INET, port_, 16384);
    ASSERT_TRUE(steady.send_all("GET /large HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::atomic<bool> stop_reading{false};
    std::size_t taken = 0;
    std::thread reader([&] { taken = read_steadily(steady, stop_reading); });

    // Takes nothing at all, through a small window.
    RawSocket stalled(AF_INET, port_, 4096);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalled.send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(eventually([&] { return stalled.peer_gone(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s) << "given up before its time";

    reader.join();
    EXPECT_GT(taken, large.size()) << "the steady reader's answer was cut off";
}

// Waits until `socket` has bytes to read: the server has answered something on it.
bool answered(const RawSocket& socket) {
    pollfd p{socket.fd(), POLLIN, 0};
    return ::poll(&p, 1, 5000) > 0;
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
    ASSERT_TRUE(answered(stalled));
    RawSocket kept_alive(AF_INET, port_);
    ASSERT_TRUE(exchange_on(kept_alive, "GET /k HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawSocket lingering(AF_INET, port_);
    ASSERT_TRUE(exchange_on(lingering, "GET /l HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    RawSocket unasked(AF_INET, port_);
    RawSocket taking(AF_INET, port_, 65536);
    ASSERT_TRUE(taking.send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(answered(taking));
    std::atomic<bool> stop_reading{false};
    std::thread reader([&] { (void)read_steadily(taking, stop_reading); });

    // The lingering one has its answer's end already: it is gone once a byte sent to it is
    // refused.
    const auto lingering_gone = [&lingering] {
        (void)lingering.send_all("x");
        pollfd p{lingering.fd(), 0, 0};
        return ::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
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
    // Let in or still waiting in the listener's queue, each is closed.
    server_.reset();
    EXPECT_TRUE(eventually([&] { return !slow.held_open() && !idle.peer_open(); }, 2s));
    EXPECT_FALSE(RawSocket(AF_INET, port_).ok()) << "the listener is closed";
}

// Reads until the peer ends the connection; answers the bytes and whether it was reset.
std::pair<std::size_t, bool> read_to_end(const RawSocket& socket) {
    std::size_t total = 0;
    char buffer[65536];
    for (;;) {
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) {
            return {total, false};
        }
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {total, n < 0 && errno == ECONNRESET};
        }
        total += static_cast<std::size_t>(n);
    }
}

TEST_F(HttpServer, AConnectionEndedWithBytesItsClientNeverTookIsReset) {
    Server::Limits limits;
    limits.head_deadline = 500ms;
    // Small enough to fit in the kernel's buffers whole: the server is done with it at once.
    const std::string large(100'000, 'l');
    serve(limits, large_or_echo(large));

    RawSocket unread(AF_INET, port_, 4096);
    ASSERT_TRUE(unread.send_all("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawSocket taken(AF_INET, port_);
    ASSERT_TRUE(exchange_on(taken, "GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));

    // Both end when no next request comes in time: the one whose client took its answer with a
    // close, the other with a reset, nothing of it left to the kernel.
    EXPECT_TRUE(eventually([&] { return unread.peer_gone() && taken.peer_gone(); }));
    EXPECT_EQ(testing::orphans_with_unsent_bytes(port_).first, 0);
    const auto [unread_bytes, unread_reset] = read_to_end(unread);
    EXPECT_TRUE(unread_reset);
    EXPECT_LT(unread_bytes, large.size());
    const auto [taken_bytes, taken_reset] = read_to_end(taken);
    EXPECT_EQ(taken_bytes, 0u);
    EXPECT_FALSE(taken_reset);
}

// A handler whose answer to "/wait" waits until the test says it may go.
class Waiting {
public:
    Server::Handler handler() {
        return [this](const RequestHead& head) {
            if (head.target != "/wait" || ready_) {
                return echo_target(head);
            }
            return Answer::later([this](Wake wake) {
                const std::lock_guard lock(mutex_);
                auto subscription = std::make_shared<int>(0);
                waits_.push_back({std::move(wake), subscription});
                changed_.notify_all();
                return Answer::Subscription(subscription);
            });
        };
    }
    // Waits for `count` subscriptions in all.
    bool subscribed(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waits_.size() >= count; });
    }
    void release() {
        std::vector<Wake> wakes;
        {
            const std::lock_guard lock(mutex_);
            ready_ = true;
            for (const auto& wait : waits_) {
                wakes.push_back(wait.wake);
            }
        }
        for (const auto& wake : wakes) {
            wake();
        }
    }
    // Whether the connection of wait `index` still waits.
    bool held(std::size_t index) {
        const std::lock_guard lock(mutex_);
        return !waits_.at(index).subscription.expired();
    }

private:
    struct Wait {
        Wake wake;
        std::weak_ptr<int> subscription;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Wait> waits_;
    std::atomic<bool> ready_{false};
};

TEST_F(HttpServer, ARequestThatMustWaitIsServedOnceWokenAndForgottenWhenItsClientGoes) {
    Waiting waiting;
    serve({}, waiting.handler());
    auto leaving = std::make_unique<RawSocket>(AF_INET, port_);
    ASSERT_TRUE(leaving->send_all("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(waiting.subscribed(1));
    RawSocket staying(AF_INET, port_);
    ASSERT_TRUE(staying.send_all("GET /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(waiting.subscribed(2));

    // Other requests go on meanwhile.
    auto other = testing::raw_exchange(
        AF_INET, port_, "GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "/other");

    leaving.reset();
    EXPECT_TRUE(eventually([&] { return !waiting.held(0); })) << "a gone client's wait was kept";
    EXPECT_TRUE(waiting.held(1));
    waiting.release();
    const auto answers = testing::parse_answers(staying.read_until_closed(5s));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "/wait");
}

// A body of `size` bytes "0123456789…" made three bytes at a time, every other piece only after a
// wait; it fails at `fail_at`.
class PiecedBody : public BodySource {
public:
    PiecedBody(std::size_t size, std::size_t fail_at, std::atomic<int>& calls)
        : size_(size), fail_at_(fail_at), calls_(calls) {
        for (std::size_t i = 0; i < size; ++i) {
            text_.push_back(static_cast<char>('0' + i % 10));
        }
    }
    Next next(std::uint64_t offset, Wake wake) override {
        ++calls_;
        if (offset >= fail_at_) {
            return {Outcome::failed, {}};
        }
        if (offset % 6 == 0 && !waited_) {
            waited_ = true;
            wake(); // the news comes at once, but only through the server's loop
            return {Outcome::waiting, {}};
        }
        waited_ = false;
        const std::size_t length = std::min<std::size_t>(3, size_ - offset);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data()) + offset;
        return {Outcome::ready, {nullptr, std::span<const std::uint8_t>(bytes, length)}};
    }

private:
    std::size_t size_;
    std::size_t fail_at_;
    std::atomic<int>& calls_;
    std::string text_;
    bool waited_ = false;
};

TEST_F(HttpServer, ABodyMadeAsItGoesOutComesWholeOrItsConnectionIsReset) {
    std::atomic<int> calls{0};
    serve({}, [&calls](const RequestHead& head) {
        Answer answer;
        const std::size_t fail_at = head.target == "/failing" ? 10 : 1000;
        answer.set_stream_body(std::make_shared<PiecedBody>(40, fail_at, calls), 40);
        return answer;
    });
    auto whole = testing::raw_exchange(
        AF_INET, port_, "GET /whole HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->header("content-length"), "40");
    EXPECT_EQ(whole->body, "0123456789012345678901234567890123456789");

    RawSocket failing(AF_INET, port_);
    ASSERT_TRUE(failing.send_all("GET /failing HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto [bytes, reset] = read_to_end(failing);
    EXPECT_TRUE(reset) << "a cut answer must not pass for a whole one";
    EXPECT_LT(bytes, 40u + 60u);

    calls = 0;
    auto head = testing::raw_exchange(
        AF_INET, port_, "HEAD /whole HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), "40");
    EXPECT_EQ(calls, 0) << "an answer to HEAD made its body";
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
