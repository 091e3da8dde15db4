// The asset server's side of a connection, from the bytes a local client sends: the HTTP server's
// framing of pipelined requests and of bodies it does not read, then for each request the Host,
// Origin, Accept-Encoding and Range readers, the path to asset key with its percent decoding,
// and the decoded copies that answers share, kept in a cache small enough to give them up all
// the time. Every answer is checked as its client would read it, after the cache is gone.
#include "plugins/asset_server.hpp"

#include "../tests/support/answer_body.hpp"
#include "../tests/unit/context/asset_test_table.hpp"
#include "context/asset_resolver.hpp"
#include "fuzz_support.hpp"
#include "net/http_head.hpp"
#include "net/http_server.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace merrowtalk;
using merrowtalk::fuzz::expect;

namespace {

constexpr std::uint16_t port = 44548;

// Small on purpose: a page and a script cannot be held together, so pipelined requests keep
// giving copies up while earlier answers still hold them.
constexpr std::size_t cache_bytes = 4096;

std::string script_text() {
    std::string text;
    for (int i = 0; text.size() < 6000; ++i) {
        text += "let value" + std::to_string(i) + " = " + std::to_string(i * 7919 % 1000) + ";\n";
    }
    return text;
}

// The bundle served: pages with and without nonces, an empty and a one-byte asset, a key that
// only a percent-encoded path reaches, and a stream that does not decode.
const std::map<std::string, std::string>& files() {
    static const std::map<std::string, std::string> files{
        {"/index.html", "<!doctype html><script nonce=\"__MERROWTALK_SCRIPT_NONCE__\">let a = 1;"
                        "</script><style nonce=\"__MERROWTALK_STYLE_NONCE__\"></style><p>chat</p>"},
        {"/dir/index.html", "<p>inner</p>"},
        {"/app.js", script_text()},
        {"/empty.txt", ""},
        {"/one.css", "a"},
        {"/caf\xc3\xa9 menu.svg", "<svg/>"},
        {"/damaged.js", "let damaged = true;"},
    };
    return files;
}

struct Bundle {
    Bundle() : owned(files()) {
        auto stream = owned.stream("/damaged.js");
        stream.resize(stream.size() - 2);
        owned.set_stream("/damaged.js", stream);
        table = std::shared_ptr<const context::AssetTable>(&owned.table(), [](const auto*) {});
    }
    testing::OwnedAssetTable owned;
    std::shared_ptr<const context::AssetTable> table;
};

const Bundle& bundle() {
    static const Bundle bundle;
    return bundle;
}

std::vector<context::CspDirective> policy() {
    return {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
}

std::string_view as_view(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// `body` is `page` with a nonce (a decimal number) in place of each placeholder.
bool filled_page(std::string_view body, std::string_view page) {
    for (;;) {
        const std::size_t script = page.find(context::script_nonce_placeholder);
        const std::size_t style = page.find(context::style_nonce_placeholder);
        const std::size_t hit = std::min(script, style);
        if (hit == std::string_view::npos) {
            return body == page;
        }
        if (body.substr(0, hit) != page.substr(0, hit)) {
            return false;
        }
        body.remove_prefix(hit);
        const std::size_t digits = std::min(body.find_first_not_of("0123456789"), body.size());
        if (digits == 0 || digits > 20) {
            return false;
        }
        body.remove_prefix(digits);
        page.remove_prefix(hit + (hit == script ? context::script_nonce_placeholder.size()
                                                : context::style_nonce_placeholder.size()));
    }
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct Exchange {
    std::string_view request; // the bytes the request took
    net::Served served;
    // The body as its client read it, at once; none when it failed.
    std::optional<std::string> body;
};

// The answer as its client reads it: a status line, fields that cannot be split or joined, one
// length that is the body's.
void check_head(const Exchange& exchange, std::multimap<std::string, std::string>& fields) {
    const net::Answer& answer = exchange.served.answer;
    const std::string head = net::answer_head(answer, exchange.served.close_after);
    expect(head.ends_with("\r\n\r\n") && head.find("\r\n\r\n") == head.size() - 4,
           "the answer's head ends at its first blank line");
    const std::string_view reason = net::reason_phrase(answer.status);
    expect(reason != "Unknown", "every status the server gives has its reason");
    const std::string status_line =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason) + "\r\n";
    expect(head.starts_with(status_line), "the answer starts with its status line");
    std::string_view rest = std::string_view(head).substr(status_line.size());
    rest.remove_suffix(2);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        expect(end != std::string_view::npos, "every field line ends in CRLF");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        const std::size_t colon = line.find(": ");
        expect(colon != std::string_view::npos && net::is_token(line.substr(0, colon)),
               "a field line is a name, a colon and a value");
        const std::string_view value = line.substr(colon + 2);
        expect(std::none_of(value.begin(), value.end(),
                            [](char c) {
                                const auto u = static_cast<unsigned char>(c);
                                return (u < 0x20 && c != '\t') || u == 0x7f;
                            }),
               "no field value holds a control character");
        fields.emplace(net::lower_ascii(line.substr(0, colon)), std::string(value));
    }
    expect(fields.count("content-length") == 1 &&
               fields.find("content-length")->second == std::to_string(answer.body_size()),
           "one Content-Length, the body's");
    expect(fields.count("x-content-type-options") == 1, "one nosniff");
    expect(fields.count("content-type") <= 1 && fields.count("content-range") <= 1 &&
               fields.count("content-encoding") <= 1,
           "no field that must be single is doubled");
    expect(fields.count("connection") == (exchange.served.close_after ? 1u : 0u),
           "Connection: close exactly when the connection ends");
}

std::string field(const std::multimap<std::string, std::string>& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// The asset that an answer's body comes from, decoded: none when no asset of the bundle has it.
bool from_bundle(std::string_view body, bool brotli, bool page) {
    for (const context::AssetEntry& entry : bundle().table->iterate()) {
        const auto text = files().find(std::string(entry.key));
        if (entry.key == "/damaged.js") {
            continue; // never sent, in any form
        }
        if (brotli ? body == as_view(entry.content)
                   : (page ? filled_page(body, text->second) : body == text->second)) {
            return true;
        }
    }
    return false;
}

void check_answer(const Exchange& exchange) {
    const net::Answer& answer = exchange.served.answer;
    std::multimap<std::string, std::string> fields;
    check_head(exchange, fields);
    expect(exchange.body.has_value(), "every body reads whole");
    const std::string_view body = *exchange.body;
    const std::string type = field(fields, "content-type");

    // Errors are short texts of their own: no asset's bytes, no exception escaping a reader.
    if (answer.status >= 400) {
        expect(type == "text/plain; charset=utf-8" && fields.count("content-encoding") == 0,
               "an error is plain text");
        expect(answer.status != 500 || body == "asset cannot be read: /damaged.js",
               "the only internal error is the damaged stream");
    }
    if (answer.status == 416) {
        const std::string range = field(fields, "content-range");
        const auto size = range.starts_with("bytes */") ? number(range.substr(8)) : std::nullopt;
        expect(size.has_value(), "a refused range names the size");
    }

    const net::HeadRead read = net::read_request_head(exchange.request);
    if (read.outcome == net::HeadRead::Outcome::complete) {
        const net::RequestHead& head = read.head;
        // A body that is not read could hold a request of its own: never taken as one.
        bool body_follows = !head.values("transfer-encoding").empty();
        for (const std::string_view length : head.values("content-length")) {
            body_follows = body_follows || length.find_first_not_of('0') != std::string_view::npos;
        }
        expect(!body_follows || exchange.served.close_after,
               "a connection whose body goes unread carries no further request");
        expect(head.minor_version == 1 || exchange.served.close_after, "HTTP/1.0 closes");
        expect(exchange.served.head_only == (head.method == "HEAD"), "HEAD alone goes bodiless");
        // A page's origin names one port: never this server's and another's at once.
        for (const std::string_view origin : head.values("origin")) {
            expect(!plugins::is_loopback_origin(std::string(origin), port) ||
                       !plugins::is_loopback_origin(std::string(origin), port + 1),
                   "an origin has one port");
        }
        // Every name the server answers for is its origin, as the shell's check of the origin
        // has it.
        const auto hosts = head.values("host");
        if (answer.status != 400 && answer.status != 421) {
            expect(hosts.size() == 1 && plugins::is_loopback_origin(
                                            "http://" + std::string(hosts.front()) + "/", port),
                   "a Host the server answers names its origin");
        }
    } else {
        expect(answer.status >= 400 && exchange.served.close_after,
               "what is not a request is refused and ends the connection");
    }

    const bool page = type == "text/html; charset=utf-8";
    if (answer.status == 200) {
        const bool brotli = field(fields, "content-encoding") == "br";
        expect(fields.count("content-encoding") == 0 || brotli, "Brotli or nothing");
        expect(from_bundle(body, brotli, page), "a whole answer is an asset of the bundle");
    }
    if (answer.status == 206) {
        expect(fields.count("content-encoding") == 0, "a range is of the decoded bytes");
        const std::string range = field(fields, "content-range");
        expect(range.starts_with("bytes "), "a part names its range");
        const std::size_t dash = range.find('-');
        const std::size_t slash = range.find('/');
        expect(dash != std::string::npos && slash != std::string::npos && dash < slash,
               "a range reads first-last/size");
        const auto first = number(std::string_view(range).substr(6, dash - 6));
        const auto last = number(std::string_view(range).substr(dash + 1, slash - dash - 1));
        const auto size = number(std::string_view(range).substr(slash + 1));
        expect(first && last && size && *first <= *last && *last < *size,
               "a range lies inside the asset");
        expect(body.size() == *last - *first + 1, "a part's body is as long as its range");
        // A page's nonces are its own: of its parts only the bounds are known.
        bool found = page;
        for (const auto& [key, text] : files()) {
            found = found || (key != "/damaged.js" && text.size() == *size &&
                              std::string_view(text).substr(*first, body.size()) == body);
        }
        expect(found, "a part is cut from an asset of the bundle");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = merrowtalk::fuzz::as_text(data, size);
    auto answers =
        std::make_unique<plugins::AssetAnswers>(bundle().table, policy(), true, cache_bytes);
    answers->set_port(port);
    const net::Server::Handler handler = [&answers](const net::RequestHead& head) {
        return testing::answer_when_ready([&] { return answers->answer(head); });
    };

    // One connection's requests, answered as they come, as the server answers them; the answers
    // are all held until the end, as a client that reads none of them makes the server hold them.
    std::vector<Exchange> exchanges;
    std::string_view rest = input;
    while (std::optional<net::Served> served = net::serve_next(rest, handler)) {
        expect(served->taken <= rest.size(), "a request takes no more than was received");
        expect(served->taken > 0 || served->close_after, "a connection that carries on moves on");
        // What an answer to HEAD would carry, too.
        std::optional<std::string> body = testing::read_body(served->answer);
        exchanges.push_back(
            Exchange{rest.substr(0, served->taken), std::move(*served), std::move(body)});
        rest.remove_prefix(exchanges.back().served.taken);
        if (exchanges.back().served.close_after) {
            break;
        }
    }

    // However the bytes arrive, the first request is framed and answered alike.
    const std::string_view part = input.substr(0, input.size() / 2);
    if (const std::optional<net::Served> early = net::serve_next(part, handler)) {
        expect(!exchanges.empty() && early->taken == exchanges.front().served.taken &&
                   early->answer.status == exchanges.front().served.answer.status,
               "a request framed from part of the bytes is framed the same from all of them");
    }

    // The answers are checked as their clients read them, after the server's content is gone.
    answers.reset();
    for (const Exchange& exchange : exchanges) {
        check_answer(exchange);
    }
    return 0;
}
