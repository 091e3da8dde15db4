// What a server answers the page's HTTP client, read by curl and by the client: its header lines,
// the status, a redirect's target (checked against the request's scope), the cookies it sets and
// the body. A server on this machine answers the client's request with the input's bytes, taken
// as they are; a NUL byte in the input ends the first answer, what follows it answers the next
// request (a redirect's), and every later request gets an empty "200 OK". The input's first line
// is the request's method (GET when empty).
#include "fuzz_support.hpp"
#include "net/header_text.hpp"
#include "plugins/http/http_client.hpp"
#include "plugins/http/target.hpp"
#include "plugins/url_scope.hpp"
#include "support/answer_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

using merrowtalk::fuzz::expect;
using namespace merrowtalk;
using namespace std::chrono_literals;

namespace {

// Without the spaces and tabs around it and without a line end. Curl ends a line at a line feed
// only, so a lone carriage return elsewhere stays what the server sent.
bool trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return text.empty() || (!blank(text.front()) && !blank(text.back()) && text.back() != '\r' &&
                            text.back() != '\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool no_proxy = [] {
        // The answers come from this machine, never through a proxy.
        ::setenv("NO_PROXY", "*", 1);
        ::setenv("no_proxy", "*", 1);
        return true;
    }();
    (void)no_proxy;

    const auto [method_line, answers] = fuzz::first_line(fuzz::as_text(data, size));
    const std::size_t nul = answers.find('\0');
    std::vector<std::string> given{std::string(answers.substr(0, nul))};
    if (nul != std::string_view::npos) {
        given.emplace_back(answers.substr(nul + 1));
    }
    // One server for each input: a connection that an earlier input's client left behind goes
    // with that input's server. They take turns on one port.
    static std::uint16_t port = 0;
    testing::AnswerServer server(std::move(given), port);
    if (server.port() == 0) {
        std::abort();
    }
    port = server.port();

    const std::string origin = server.origin();
    context::CommandScope scope;
    scope.allow.push_back({{"url", origin + "/*"}});

    plugins::http::RequestSpec spec;
    spec.method = method_line.empty() ? std::string("GET") : std::string(method_line);
    spec.url = origin + "/start";
    spec.max_redirections = 3;
    if (spec.method == "POST" || spec.method == "PUT") {
        spec.body = "page data";
        spec.headers.emplace_back("Content-Type", "text/plain");
    }
    spec.headers.emplace_back("Authorization", "Bearer page");

    plugins::http::ClientSettings settings;
    settings.max_response_body = 64u << 10;
    settings.max_chunk = 16u << 10;
    settings.max_buffered = 32u << 10;
    settings.default_connect_timeout = 2s;
    settings.stall_timeout = 2s;
    settings.request_deadline = 5s;
    settings.tick = 50ms;
    plugins::http::HttpClient client(settings);

    const auto id = client.create(spec, scope);
    if (!id) {
        return 0; // a method the client refuses
    }
    std::promise<Result<plugins::http::ResponseHead>> head_promise;
    client.send(*id, [&](Result<plugins::http::ResponseHead> head) {
        head_promise.set_value(std::move(head));
    });
    auto head_future = head_promise.get_future();
    expect(head_future.wait_for(8s) == std::future_status::ready, "the head is answered in time");
    const auto head = head_future.get();
    expect(server.served() <= 1 + spec.max_redirections, "no more requests than redirects allow");
    if (!head) {
        expect(!head.error().empty(), "a failure says why");
        return 0;
    }

    // What the page is shown comes from an address within the request's scope.
    const auto final_url = plugins::http::parse_target(head->url, nullptr);
    expect(final_url.ok(), "the answer's address reads");
    expect(plugins::url_in_scope(final_url->parts, scope), "the answer comes from within scope");
    // The status is the one curl read, and curl reads lines that are not well formed too: an
    // unknown version as an older HTTP with status 200, "HTTP/21. 200" as status 1, "HTTP/2"
    // followed by any whole number (negative, or of more than three digits) as that number. The
    // page is told that number; nothing here depends on it but the redirects, which follow
    // curl's reading.
    const bool has_location =
        std::any_of(head->headers.begin(), head->headers.end(),
                    [](const auto& field) { return field.first == "location"; });
    expect(!(plugins::http::is_redirect(head->status) && has_location),
           "a redirect with a target is followed, never shown");
    for (const auto& [name, value] : head->headers) {
        expect(!name.empty() && name == net::lower_ascii(name) && trimmed(name),
               "field names are lower case and trimmed");
        expect(trimmed(value), "field values are trimmed");
    }

    std::uint64_t received = 0;
    for (int reads = 0;; ++reads) {
        expect(reads < 100'000, "the body ends");
        std::promise<Result<plugins::http::BodyChunk>> chunk_promise;
        client.read_body(*id, [&](Result<plugins::http::BodyChunk> chunk) {
            chunk_promise.set_value(std::move(chunk));
        });
        auto chunk_future = chunk_promise.get_future();
        expect(chunk_future.wait_for(8s) == std::future_status::ready,
               "each read is answered in time");
        const auto chunk = chunk_future.get();
        if (!chunk) {
            break;
        }
        expect(chunk->data.size() <= settings.max_chunk, "a chunk is no larger than allowed");
        received += chunk->data.size();
        expect(received <= settings.max_response_body, "a body is no larger than allowed");
        if (chunk->done) {
            break;
        }
    }
    return 0;
}
