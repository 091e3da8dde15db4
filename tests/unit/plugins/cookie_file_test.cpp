#include "plugins/http_client.hpp"
#include "support/test_app.hpp"
#include "support/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace merrowtalk::plugins::http {
namespace {

using testing::TempDir;

using testing::read_text_file;
using testing::write_text_file;

constexpr const char* lasting = "updates.example.org\tFALSE\t/\tTRUE\t4102444800\ttoken\tabc";
constexpr const char* expired = "updates.example.org\tFALSE\t/\tTRUE\t1000\told\tx";

ClientSettings in_folder(const TempDir& folder) {
    ClientSettings settings;
    settings.cookie_file = folder.path() / ".cookies";
    return settings;
}

// The jar a client leaves at its end, after starting from `text`.
std::string round_trip(const TempDir& folder, const std::string& text) {
    write_text_file(folder.path() / ".cookies", text);
    { HttpClient client(in_folder(folder)); }
    return read_text_file(folder.path() / ".cookies");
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
