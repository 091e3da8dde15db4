#include "plugins/http/http_client.hpp"
#include "support/answer_server.hpp"

#include <future>
#include <gtest/gtest.h>

namespace merrowtalk::plugins::http {
namespace {

using namespace std::chrono_literals;

// The head of the answer to a GET of `path` on `server`, within the server's own scope.
Result<ResponseHead> head_of(HttpClient& client, const testing::AnswerServer& server,
                             const std::string& path, std::uint64_t& id) {
    context::CommandScope scope;
    scope.allow.push_back({{"url", server.origin() + "/*"}});
    RequestSpec spec;
    spec.url = server.origin() + path;
    auto created = client.create(spec, scope);
    if (!created) {
        return make_error(created.error());
    }
    id = *created;
    std::promise<Result<ResponseHead>> promise;
    auto future = promise.get_future();
    client.send(id, [&promise](Result<ResponseHead> head) { promise.set_value(std::move(head)); });
    if (future.wait_for(30s) != std::future_status::ready) {
        return make_error("no answer");
    }
    return future.get();
}

std::string body_of(HttpClient& client, std::uint64_t id) {
    std::string body;
    for (int i = 0; i < 100; ++i) {
        std::promise<Result<BodyChunk>> promise;
        auto future = promise.get_future();
        client.read_body(
            id, [&promise](Result<BodyChunk> chunk) { promise.set_value(std::move(chunk)); });
        if (future.wait_for(30s) != std::future_status::ready) {
            return "no answer";
        }
        auto chunk = future.get();
        if (!chunk) {
            return chunk.error();
        }
        body += chunk->data;
        if (chunk->done) {
            break;
        }
    }
    return body;
}

struct AnswerCase {
    const char* what;
    std::vector<std::string> answers;
    long status;
    std::string path;
    std::string body;
    std::size_t requests;
};

// The client tells the page the status that curl read, and follows the redirects that curl saw,
// however the server wrote its status line.
TEST(HttpAnswers, TheStatusIsTheOneCurlRead) {
    const std::string elsewhere = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nelsewhere";
    const AnswerCase cases[] = {
        {"well formed",
         {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", elsewhere},
         200,
         "/elsewhere",
         "elsewhere",
         2},
        // Curl takes a line that starts with "HTTP/" in any case for a status line, but reads an
        // unknown version (a name in lower case is one) as an older HTTP with status 200, and
        // what follows by it.
        {"the protocol's name in lower case",
         {"hTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", elsewhere},
         200,
         "/start",
         "",
         1},
        {"no version",
         {"HTTP/x 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nok", elsewhere},
         200,
         "/start",
         "ok",
         1},
    };
    for (const auto& c : cases) {
        testing::AnswerServer server(c.answers);
        ASSERT_NE(server.port(), 0);
        HttpClient client(ClientSettings{});
        std::uint64_t id = 0;
        auto head = head_of(client, server, "/start", id);
        ASSERT_TRUE(head) << c.what << ": " << head.error();
        EXPECT_EQ(head->status, c.status) << c.what;
        EXPECT_EQ(head->url, server.origin() + c.path) << c.what;
        EXPECT_EQ(body_of(client, id), c.body) << c.what;
        EXPECT_EQ(server.served(), c.requests) << c.what;
    }
}

// Curl ends the head at a line that starts with a line end, and only there.
TEST(HttpAnswers, TheHeadEndsWhereCurlEndsIt) {
    testing::AnswerServer server({"HTTP/1.1 200 OK\r\nX-A: 1\r\n\rX: y\r\n\r\nok"});
    ASSERT_NE(server.port(), 0);
    HttpClient client(ClientSettings{});
    std::uint64_t id = 0;
    auto head = head_of(client, server, "/start", id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->headers, (HeaderList{{"x-a", "1"}}));
    EXPECT_EQ(body_of(client, id), "\r\nok");
}

// A line of blanks continues the field before it: an answer that never ends its head is no
// answer, and the page is not shown what came before such a line as one.
TEST(HttpAnswers, ALineOfBlanksDoesNotEndTheHead) {
    testing::AnswerServer server({"HTTP/1.1 302 Found\r\nX-A: 1\r\n \r\nLocation: /elsewhere\r\n"});
    ASSERT_NE(server.port(), 0);
    HttpClient client(ClientSettings{});
    std::uint64_t id = 0;
    auto head = head_of(client, server, "/start", id);
    ASSERT_FALSE(head) << head->status;
    EXPECT_EQ(server.served(), 1u);
}

TEST(HttpAnswers, ALineWithoutANameBeforeItsColonIsNoField) {
    testing::AnswerServer server({"HTTP/1.1 200 OK\r\nX-A: 1\r\n: none\r\n\t : "
                                  "blank\r\nX-B:2\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_NE(server.port(), 0);
    HttpClient client(ClientSettings{});
    std::uint64_t id = 0;
    auto head = head_of(client, server, "/start", id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->headers, (HeaderList{{"x-a", "1"}, {"x-b", "2"}, {"content-length", "0"}}));
}

} // namespace
} // namespace merrowtalk::plugins::http
