#include "plugins/cookie_file.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins::http {
namespace {

using namespace std::string_literals;

constexpr long long now = 1'714'564'800;

TEST(CookieFile, RestoresOnlyWellFormedLastingCookies) {
    const std::string text = "# Netscape HTTP Cookie File\n"
                             "\n"
                             "a.example\tFALSE\t/\tTRUE\t1893456000\tkept\tv\r\n"
                             "#HttpOnly_.b.example\tTRUE\t/app\tFALSE\t1893456000\tid\tx=y\n"
                             "a.example\tFALSE\t/\tFALSE\t1714564800\texpired\tv\n"
                             "a.example\tFALSE\t/\tFALSE\t0\tsession\tv\n"
                             "a.example\tFALSE\t/\tFALSE\tsoon\tbad-expiry\tv\n"
                             "a.example\tFALSE\t/\t1893456000\tsix-fields\n"
                             "a.example\tFALSE\t/\tFALSE\t1893456000\teight\tfields\tv\n"
                             "a.example\tFALSE\t/\tFALSE\t1893456000\tnul\tv\0w\n"s
                             "a.example\tFALSE\t/\tFALSE\t1893456000\tescape\tv\x1bw\n"
                             "c.example\tFALSE\t/\tFALSE\t1893456000\tlast\t";
    const std::vector<std::string> expected = {
        "a.example\tFALSE\t/\tTRUE\t1893456000\tkept\tv",
        "#HttpOnly_.b.example\tTRUE\t/app\tFALSE\t1893456000\tid\tx=y",
        "c.example\tFALSE\t/\tFALSE\t1893456000\tlast\t",
    };
    EXPECT_EQ(restorable_cookie_lines(text, now), expected);
}

TEST(CookieFile, AnEmptyOrBlankFileRestoresNothing) {
    EXPECT_TRUE(restorable_cookie_lines("", now).empty());
    EXPECT_TRUE(restorable_cookie_lines("\n\r\n# only a comment\n", now).empty());
}

} // namespace
} // namespace merrowtalk::plugins::http
