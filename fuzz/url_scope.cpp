// The HTTP client's scope check. The last line is the URL; each line before it adds a scope
// value: "+" and a pattern allows, "-" and a pattern denies, "!" and JSON adds a raw value of
// the allow list.
#include "plugins/url_scope.hpp"

#include "context/patterns.hpp"
#include "fuzz_support.hpp"

using merrowtalk::fuzz::expect;
using namespace merrowtalk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    context::CommandScope scope;
    const std::size_t last = text.rfind('\n');
    const std::string_view url_text = last == std::string_view::npos ? text : text.substr(last + 1);
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last);
    while (!text.empty()) {
        auto [line, rest] = fuzz::first_line(text);
        text = rest;
        if (line.empty()) {
            continue;
        }
        const std::string_view body = line.substr(1);
        switch (line.front()) {
        case '+':
            scope.allow.push_back({{"url", std::string(body)}});
            break;
        case '-':
            scope.deny.push_back({{"url", std::string(body)}});
            break;
        case '!': {
            auto raw = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
            if (!raw.is_discarded()) {
                scope.allow.push_back(std::move(raw));
            }
            break;
        }
        default:
            break;
        }
    }
    auto url = context::parse_url(url_text);
    if (!url) {
        return 0;
    }
    const bool in_scope = plugins::url_in_scope(*url, scope);
    if (in_scope) {
        expect(!scope.allow.empty(), "nothing is in an empty scope");
    }
    // Denying the URL itself always wins.
    context::CommandScope denied = scope;
    denied.deny.push_back({{"url", std::string(url_text)}});
    if (url_text.find('*') == std::string_view::npos) {
        expect(!plugins::url_in_scope(*url, denied), "a URL denied by name is out of scope");
    }
    return 0;
}
