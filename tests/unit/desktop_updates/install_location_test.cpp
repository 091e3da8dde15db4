/*
 * Checks how a running program is matched to an installed prefix, whether that prefix can be
 * written, and how paths are printed for the log. The first test builds small directory trees in a
 * temporary folder and asks installed_prefix about a program in each. An installed copy sits at
 * lib/merrowtalk/<version>/merrowtalk under its prefix, with a symlink named current beside the
 * version folder. The other tests use the test program's own path, a bare prefix and a table of
 * strings.
 */
#include "desktop_updates/install_location.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::updates {
namespace {

namespace fs = std::filesystem;

TEST(InstallLocation, ACopyIsInstalledOnlyWhereTheInstallerLaysItOut) {
    testing::TempDir dir;
    const fs::path root = dir.path();
    // The programs are empty files, so the answer can depend only on paths and links, not on
    // content.
    const auto make_program = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        testing::write_text_file(path, "");
    };
    // An installed prefix, a second version beside the first, and layouts that are not one.
    make_program(root / "usr/lib/merrowtalk/1.10.1/merrowtalk");
    make_program(root / "usr/lib/merrowtalk/1.10.1_2/merrowtalk");
    // The link target is relative to the link's own folder. It names 1.10.1, yet 1.10.1_2 counts
    // as installed too, so current need not point at the copy being asked about.
    fs::create_directory_symlink("1.10.1", root / "usr/lib/merrowtalk/current");
    make_program(root / "no-current/lib/merrowtalk/1.10.1/merrowtalk");
    make_program(root / "file-current/lib/merrowtalk/1.10.1/merrowtalk");
    testing::write_text_file(root / "file-current/lib/merrowtalk/current", "");
    make_program(root / "build/ci/src/merrowtalk");
    make_program(root / "other/lib64/merrowtalk/1.10.1/merrowtalk");
    make_program(root / "usr/lib/merrowtalk/.install-Ab12Cd/merrowtalk");

    // The prefix is what precedes lib, so root/usr/lib/merrowtalk/1.10.1/merrowtalk gives
    // root/usr. A plain file named current does not count, nor do a path through current itself, a
    // .install- folder, a relative path or an empty one.
    const struct {
        fs::path executable;
        std::optional<fs::path> prefix;
    } cases[] = {
        {root / "usr/lib/merrowtalk/1.10.1/merrowtalk", root / "usr"},
        {root / "usr/lib/merrowtalk/1.10.1_2/merrowtalk", root / "usr"},
        {root / "no-current/lib/merrowtalk/1.10.1/merrowtalk", std::nullopt},
        {root / "file-current/lib/merrowtalk/1.10.1/merrowtalk", std::nullopt},
        {root / "build/ci/src/merrowtalk", std::nullopt},
        {root / "other/lib64/merrowtalk/1.10.1/merrowtalk", std::nullopt},
        {root / "usr/lib/merrowtalk/.install-Ab12Cd/merrowtalk", std::nullopt},
        {root / "usr/lib/merrowtalk/current/merrowtalk", std::nullopt},
        {"usr/lib/merrowtalk/1.10.1/merrowtalk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installed_prefix(c.executable), c.prefix) << c.executable;
    }
}

TEST(InstallLocation, TheRunningProgramIsFoundAndIsNotInstalled) {
    const fs::path executable = running_executable();
    EXPECT_TRUE(executable.is_absolute()) << executable;
    EXPECT_TRUE(fs::exists(executable)) << executable;
    // The test program does not run from the installed layout, so it has no prefix.
    EXPECT_EQ(installed_prefix(executable), std::nullopt);
}

TEST(InstallLocation, APrefixWithoutItsProgramFolderCannotBeWritten) {
    testing::TempDir dir;
    // Only lib/merrowtalk is created, which shows that neither a version folder nor current is
    // needed for this check.
    fs::create_directories(dir.path() / "lib/merrowtalk");
    EXPECT_TRUE(check_prefix_writable(dir.path()));
    auto missing = check_prefix_writable(dir.path() / "elsewhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// A log line names any folder in one line.
TEST(InstallLocation, APathIsPrintedAsItStandsUnlessItWouldBreakTheLine) {
    // A quote alone leaves the path unchanged, but once a control character or invalid UTF-8
    // forces quoting, quotes are escaped as well. The byte 0xFF becomes U+FFFD. Its literal is
    // split because b is a hex digit and would otherwise join the escape.
    const struct {
        std::string path;
        std::string printed;
    } cases[] = {
        {"/home/u/.local", "/home/u/.local"},
        {"/opt/with space/a'b\"c$d%e`f", "/opt/with space/a'b\"c$d%e`f"},
        {"/home/\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd", "/home/\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd"},
        {"/a\nb", "\"/a\\nb\""},
        {"/a\tb\"c", "\"/a\\tb\\\"c\""},
        {"/a\xff"
         "b",
         "\"/a\xef\xbf\xbd"
         "b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_path(c.path), c.printed) << c.path;
    }
}

} // namespace
} // namespace merrowtalk::updates
