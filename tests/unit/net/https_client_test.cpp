/*
 * Sends requests with https_get to an HttpsTestHost and checks the failure kind or length that
 * comes back, after testing by themselves the helpers that parse a Content-Length and read head
 * lines. Each request test starts its own host, registers a handler on the shared path, and then
 * sends the request with settings that take their transport from that same host. The body limit is
 * tested both with an announced length and with one that shows only as the data arrives.
 */
#include "net/https_client.hpp"
#include "support/https_test_host.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::net {
namespace {

using testing::HostCertificate;
using testing::HttpsTestHost;

constexpr const char* host_name = "updates.merrowtalk.org";
constexpr const char* path = "/downloads/Merrowtalk_1.11.0_x86_64-setup.run";

// The timeout varies between tests: 5 seconds where the host answers at once, 300 ms where it
// stalls. Redirects are off, so the answer judged is the one the path's handler gave.
HttpClientSettings settings_for(const HttpsTestHost& host, std::chrono::milliseconds timeout) {
    HttpClientSettings settings;
    settings.timeout = timeout;
    settings.redirects = RedirectPolicy::none;
    settings.transport = host.transport();
    return settings;
}

// Serves `body` in chunks of `chunk` bytes, with or without a "Content-Length".
void serve_chunks(HttpsTestHost& host, std::string body, std::size_t chunk, bool announce) {
    host.serve(path, [body, chunk, announce](const httplib::Request&, httplib::Response& response) {
        // Both lambdas hold their own copy of the body, because httplib calls the provider after
        // the handler has returned, and the handler runs after serve_chunks has returned.
        auto provide = [body, chunk](size_t offset, httplib::DataSink& sink) {
            // A chunked answer has no known end, so httplib keeps asking until done() is called.
            // With an announced length it stops by itself once that many bytes are written.
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            // The last chunk may be shorter: a body of 2500 bytes in chunks of 1024 goes out as
            // 1024, 1024 and 452.
            sink.write(body.data() + offset, std::min(chunk, body.size() - offset));
            return true;
        };
        if (announce) {
            response.set_content_provider(
                body.size(), "application/octet-stream",
                [provide](size_t offset, size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
        } else {
            response.set_chunked_content_provider("application/octet-stream", provide);
        }
    });
}

// One leading plus is accepted, while a blank, a minus sign or a trailing character voids the
// whole value. The largest 64-bit number parses, and the next one gives no value instead of
// wrapping to 0.
TEST(ContentLength, IsAnUnsignedDecimalOfAtMost64Bits) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"123", 123},
        {"+123", 123},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_content_length(text), expected) << text;
    }
}

TEST(HeadLines, AStatusLineInAnyCaseStartsANewAnswerWithoutALength) {
    // One variable runs through all the calls, as it would across the heads of a redirected
    // request: the 10 read after the 302 line must be gone once the 200 line is read.
    std::optional<std::uint64_t> length;
    EXPECT_EQ(read_head_line("HTTP/1.1 302 Found\r\n", length), HeadLine::status);
    EXPECT_EQ(read_head_line("content-LENGTH :  10 \r\n", length), HeadLine::field);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(read_head_line("\r\n", length), HeadLine::end);
    // Curl reads the protocol's name in any case, so the redirect's length is not this answer's.
    EXPECT_EQ(read_head_line("hTTP/1.1 200 OK\r\n", length), HeadLine::status);
    EXPECT_FALSE(length);
    // An unreadable length still counts as a field, but it leaves the length unset rather than at
    // 12.
    EXPECT_EQ(read_head_line("Content-Length: 12a\n", length), HeadLine::field);
    EXPECT_FALSE(length);
    EXPECT_EQ(read_head_line("\n", length), HeadLine::end);
    // Curl ends the head at a line that starts with a line end, and a line of blanks continues
    // the field before it.
    EXPECT_EQ(read_head_line("\r\r\n", length), HeadLine::end);
    EXPECT_EQ(read_head_line(" \r\n", length), HeadLine::field);
    // The arguments are status, announced length and limit. With a limit of 10, a length of 11 is
    // too large and 10 is not. A 404, a limit of 0 and a missing length do not count as too large.
    EXPECT_TRUE(announced_too_large(200, 11, 10));
    EXPECT_FALSE(announced_too_large(200, 10, 10));
    EXPECT_FALSE(announced_too_large(404, 11, 10));
    EXPECT_FALSE(announced_too_large(200, 11, 0));
    EXPECT_FALSE(announced_too_large(200, std::nullopt, 10));
}

TEST(HttpsGet, RefusesAnAnnouncedBodyOverTheLimitBeforeItArrives) {
    HttpsTestHost host(host_name);
    serve_chunks(host, std::string(4096, 'x'), 1024, true);
    int chunks = 0;
    HttpGetOptions options;
    options.max_body = 4095;
    // This sink accepts each call, so the failure cannot come from a refusal, and the counter
    // shows whether any of the body got through.
    options.sink = [&](std::string_view, std::optional<std::uint64_t>) { return ++chunks > 0; };
    auto answer =
        https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailure::too_large);
    EXPECT_EQ(chunks, 0);

    // The limit is inclusive: the same 4096 bytes pass once it is raised by one.
    options.max_body = 4096;
    answer =
        https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->content_length, 4096u);
}

TEST(HttpsGet, StopsABodyThatGrowsPastTheLimit) {
    HttpsTestHost host(host_name);
    serve_chunks(host, std::string(64 * 1024, 'x'), 1024, false);
    std::uint64_t received = 0;
    HttpGetOptions options;
    // Ten chunks of 1024 make 10240 bytes and still fit; the eleventh would bring 11264 and cross
    // the limit of 10241. Data may reach the sink in pieces of other sizes, so the test asks only
    // that no more than the limit was handed on.
    options.max_body = 10 * 1024 + 1;
    options.sink = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        EXPECT_EQ(total, std::nullopt);
        received += chunk.size();
        return true;
    };
    auto answer =
        https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailure::too_large);
    EXPECT_LE(received, options.max_body);
}

TEST(HttpsGet, NamesTheKindOfEachFailure) {
    {
        HttpsTestHost host(host_name);
        host.serve(path, [&host](const httplib::Request&, httplib::Response& response) {
            // The stall is far longer than the 300 ms timeout, so the client gives up before an
            // answer is set.
            host.stall(std::chrono::seconds(10));
            response.set_content("late", "text/plain");
        });
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::milliseconds(300)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::timed_out);
    }
    for (auto certificate : {HostCertificate::unknown_authority, HostCertificate::other_name}) {
        HttpsTestHost host(host_name, certificate);
        host.serve(path, 200, "x");
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::transport);
        // No hits means that the connection failed at the certificate, before the request reached
        // the handler.
        EXPECT_EQ(host.hits(path), 0);
    }
    {
        HttpsTestHost host(host_name);
        host.serve(path, [](const httplib::Request&, httplib::Response& response) {
            // Announces 1000 bytes, sends 5 and then returns false, which makes httplib drop the
            // connection. The short body has to count as a transport failure, not as a complete
            // answer.
            response.set_content_provider(1000, "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset > 0) {
                                                  return false;
                                              }
                                              sink.write("short", 5);
                                              return true;
                                          });
        });
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::transport);
    }
    {
        HttpsTestHost host(host_name);
        host.serve(path, 200, "x");
        HttpGetOptions options;
        // A refusal by the caller's own sink has a kind of its own, so it cannot be taken for a
        // network fault.
        options.sink = [](std::string_view, std::optional<std::uint64_t>) { return false; };
        auto answer =
            https_get(host.base_url() + path, settings_for(host, std::chrono::seconds(5)), options);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpFailure::sink_refused);
    }
}

} // namespace
} // namespace merrowtalk::net
