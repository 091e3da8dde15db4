/*
 * Checks the two helpers behind script hashes in a page's policy: sha256_source, which turns a
 * text into a quoted CSP hash source, and inline_scripts, which pulls the inline script texts out
 * of HTML. Browsers hash exactly the text between the tags, so an extraction that is off by one
 * byte would block the script.
 */
#include "context/page_scripts.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::context {
namespace {

TEST(PageScripts, HashSourceIsSha256InStandardBase64) {
    // SHA-256 of "" and of "abc" (FIPS 180-2), Base64 with padding.
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // The length is fixed: 8 characters for the opening quote and "sha256-", 44 for the Base64 of
    // 32 bytes, and 1 for the closing quote.
    EXPECT_EQ(sha256_source("any script").size(), 53u);
}

struct InlineCase {
    const char* what;
    std::string html;
    std::vector<std::string> expected;
};

class InlineScripts : public ::testing::TestWithParam<InlineCase> {};

TEST_P(InlineScripts, FindsTheTextOfEveryScriptWithoutSrc) {
    EXPECT_EQ(inline_scripts(GetParam().html), GetParam().expected);
}

// Expected texts follow HTML parsing. CR LF and a lone CR both become LF, so "\r\nx\ry\n" yields
// "\nx\ny\n". An unterminated element still yields its tail, while an unfinished start tag yields
// nothing. An empty inline script counts as one empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineScripts,
    ::testing::Values(
        InlineCase{"plain", "<p>x</p><script>a()</script>", {"a()"}},
        InlineCase{"document order, src skipped",
                   "<script>1</script><script src=\"/x.js\"></script><script>2</script>",
                   {"1", "2"}},
        InlineCase{"tag names in any case", "<SCRIPT type=\"module\">c</SCRIPT >", {"c"}},
        InlineCase{"SRC in any case, single quotes", "<script SRC='y.js'></script>", {}},
        InlineCase{"srcset is not src", "<script srcset=x>h</script>", {"h"}},
        InlineCase{"'>' inside a quoted attribute", "<script data-x=\"a>b\">d</script>", {"d"}},
        InlineCase{"commented out", "<!-- <script>e</script> --><script>f</script>", {"f"}},
        InlineCase{"no script element", "<scripts>f</scripts><noscript-x></noscript-x>", {}},
        InlineCase{"line breaks normalised", "<script>\r\nx\ry\n</script>", {"\nx\ny\n"}},
        InlineCase{"other end tags stay text", "<script>if (a</b) {}</script>", {"if (a</b) {}"}},
        InlineCase{"runs to the end when unterminated", "<script>tail", {"tail"}},
        InlineCase{"start tag never closed", "<script src", {}},
        InlineCase{"inside raw text elements",
                   "<title><script>g</script></title><textarea><script>t</script></textarea>",
                   {}},
        InlineCase{"empty inline script", "<script></script>", {""}},
        InlineCase{"self-closing syntax does not close", "<script/>i</script>", {"i"}},
        InlineCase{"bytes as they are",
                   "<script>\xd0\x9c\xd0\xbe\xd0\xba\xd1\x81</script>",
                   {"\xd0\x9c\xd0\xbe\xd0\xba\xd1\x81"}}),
    [](const ::testing::TestParamInfo<InlineCase>& p) { return "case" + std::to_string(p.index); });

} // namespace
} // namespace merrowtalk::context
