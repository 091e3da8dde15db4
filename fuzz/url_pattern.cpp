// The URL patterns of the access tables and the URL reader they are compared with. The first line
// is the pattern, the rest the URL (or a label for the label pattern).
#include "context/patterns.hpp"
#include "fuzz_support.hpp"

using merrowtalk::fuzz::expect;
using namespace merrowtalk::context;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [pattern_text, subject] =
        merrowtalk::fuzz::first_line(merrowtalk::fuzz::as_text(data, size));

    auto url = parse_url(subject);
    if (auto pattern = UrlPattern::compile(pattern_text)) {
        (void)pattern->matches(subject);
        // A pattern without wildcards that is also a URL matches that URL.
        if (pattern_text.find('*') == std::string_view::npos) {
            expect(!parse_url(pattern_text) || pattern->matches(pattern_text),
                   "a plain pattern matches its own URL");
        }
    }
    if (url) {
        expect(!url->scheme.empty(), "a URL has a scheme");
        expect(!url->has_authority || url->host.find_first_of("@/?#") == std::string::npos,
               "a host holds none of the delimiters");
    }

    if (auto glob = GlobPattern::compile(pattern_text)) {
        const bool matched = glob->matches(subject);
        if (pattern_text.find_first_of("*?[") == std::string_view::npos) {
            expect(matched == (pattern_text == subject), "a plain label pattern is the label");
        }
        if (pattern_text == "*") {
            expect(matched, "a lone star matches every label");
        }
    }
    return 0;
}
