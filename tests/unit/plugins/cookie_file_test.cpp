/*
 * Checks how a cookie jar file is read and rewritten, at two levels. The first tests hand text
 * straight to net::lasting_cookies with a fixed time and compare the cookies as text lines. The
 * later ones put a prepared .cookies file in a temporary folder, let an HttpClient start and end
 * on it, and look at what is left on disk.
 */
#include "net/cookie_file.hpp"
#include "net/cookie_limits.hpp"
#include "plugins/http/http_client.hpp"
#include "support/test_app.hpp"
#include "support/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace merrowtalk::plugins::http {
namespace {

using testing::TempDir;

using testing::read_text_file;
using testing::write_text_file;

// Fields are split by tabs and the fifth is the expiry in Unix seconds: 4102444800 is the start of
// the year 2100, while 1000 in the next line is about 17 minutes into 1970.
constexpr const char* lasting = "updates.example.org\tFALSE\t/\tTRUE\t4102444800\ttoken\tabc";
constexpr const char* expired = "updates.example.org\tFALSE\t/\tTRUE\t1000\told\tx";

ClientSettings in_folder(const TempDir& folder) {
    ClientSettings settings;
    settings.cookie_file = folder.path() / ".cookies";
    return settings;
}

// The jar a client leaves at its end, after starting from `text`.
std::string round_trip(const TempDir& folder, const std::string& text) {
    // The file has to be there before the client starts, and the client has to be gone before the
    // file is read again, so it lives in a block of its own.
    write_text_file(folder.path() / ".cookies", text);
    { HttpClient client(in_folder(folder)); }
    return read_text_file(folder.path() / ".cookies");
}

using namespace std::string_literals;

std::vector<std::string> texts(const std::vector<net::CookieLine>& cookies) {
    std::vector<std::string> out;
    for (const auto& cookie : cookies) {
        out.push_back(cookie.text());
    }
    return out;
}

// What the jar's reader takes from a file, line by line.
TEST(CookieFile, ReadsLastingCookiesAndSkipsCommentsBlanksAndExpiredOnes) {
    // The `expired` line below carries this very number, so a cookie whose expiry equals the
    // present second is already over.
    constexpr long long now = 1'714'564'800;
    // The `big` line's value alone fills the limit for name and value together, so its name takes
    // it 3 bytes over. The last line has an empty value and no line end, and still counts.
    const std::string text = "# Netscape HTTP Cookie File\n"
                             "\n"
                             "a.example\tFALSE\t/\tTRUE\t1893456000\tkept\tv\r\n"
                             "#HttpOnly_.b.example\tTRUE\t/app\tFALSE\t1893456000\tid\tx=y\n"
                             "a.example\tFALSE\t/\tFALSE\t1714564800\texpired\tv\n"
                             "a.example\tFALSE\t/\tFALSE\t0\tsession\tv\n"
                             // Kept by no jar: skipped, and nothing else lost.
                             "a.example\tFALSE\tnot-a-path\tFALSE\t1893456000\tpath\tv\n"
                             "a.example\tFALSE\t/\tFALSE\t1893456000\tbig\t" +
                             std::string(net::max_cookie_name_value_bytes, 'v') +
                             "\n"
                             "C.Example\tFALSE\t/\tFALSE\t1893456000\tlast\t";
    // The carriage return is gone, the domain is in lower case, and `#HttpOnly_` is read as a mark
    // on a cookie, not as a comment.
    const std::vector<std::string> expected = {
        "a.example\tFALSE\t/\tTRUE\t1893456000\tkept\tv",
        "#HttpOnly_.b.example\tTRUE\t/app\tFALSE\t1893456000\tid\tx=y",
        "c.example\tFALSE\t/\tFALSE\t1893456000\tlast\t",
    };
    auto cookies = net::lasting_cookies(text, now);
    ASSERT_TRUE(cookies) << cookies.error();
    EXPECT_EQ(texts(*cookies), expected);
    auto blank = net::lasting_cookies("\n\r\n# only a comment\n", now);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
}

TEST(CookieFile, ALineThatIsNotACookieMakesTheFileDamaged) {
    constexpr long long now = 1'714'564'800;
    // The second line has five fields and the third eight. The `s` suffix keeps the zero byte: a
    // plain literal would end there and leave a valid line.
    const std::string lines[] = {
        "a.example\tFALSE\t/\tFALSE\tsoon\tbad-expiry\tv",
        "a.example\tFALSE\t/\t1893456000\tsix-fields",
        "a.example\tFALSE\t/\tFALSE\t1893456000\teight\tfields\tv",
        "a.example\tFALSE\t/\tFALSE\t1893456000\tnul\tv\0w"s,
        "a.example\tFALSE\t/\tFALSE\t1893456000\tescape\tv\x1bw",
    };
    for (const auto& line : lines) {
        EXPECT_FALSE(net::lasting_cookies("# jar\n" + line + "\n", now)) << line;
    }
}

TEST(CookieFile, LastingCookiesComeBackAndExpiredOnesGo) {
    TempDir folder;
    const std::string jar = round_trip(folder, std::string("# Netscape HTTP Cookie File\n") +
                                                   "# written by an earlier run\r\n\n" + lasting +
                                                   "\n" + expired + "\n");
    EXPECT_NE(jar.find(lasting), std::string::npos) << jar;
    EXPECT_EQ(jar.find("\told\t"), std::string::npos) << jar;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / ".cookies.damaged"));
}

// A jar that is not one is kept aside as it was, not read in part and then written over.
TEST(CookieFile, AJarThatIsNotOneIsMovedAsideAndAFreshOneWritten) {
    using namespace std::string_literals;
    // The first text has a good cookie ahead of the bad line, so a reader that kept what it had
    // read so far would leave `token` in the new jar.
    const std::string damaged[] = {
        std::string("# Netscape HTTP Cookie File\n") + lasting + "\nnot a cookie\n",
        std::string(lasting) + "\textra\n",
        "updates.example.org\tFALSE\t/\tTRUE\tsoon\ttoken\tabc\n",
        "updates.example.org\tFALSE\t/\tTRUE\t4102444800\ttoken\ta\0b\n"s,
    };
    for (const auto& text : damaged) {
        TempDir folder;
        const std::string jar = round_trip(folder, text);
        EXPECT_EQ(read_text_file(folder.path() / ".cookies.damaged"), text);
        EXPECT_EQ(jar.find("token"), std::string::npos) << jar;
    }
}

TEST(CookieFile, StartRemovesWhatInterruptedWritesLeft) {
    TempDir folder;
    // The first name holds a fresh random id, so it can be found by its pattern but not by a fixed
    // name.
    const auto stale = folder.path() / (".cookies." + support::uuid_v4() + ".tmp");
    const auto legacy = folder.path() / ".cookies.tmp";
    write_text_file(stale, lasting);
    write_text_file(legacy, lasting);
    { HttpClient client(in_folder(folder)); }
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(legacy));
}

} // namespace
} // namespace merrowtalk::plugins::http
