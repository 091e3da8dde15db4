/*
 * Checks how the installer's log is trimmed and opened. A function working on text alone decides
 * which earlier entries stay, where an entry runs from a line starting with "--- " to the next
 * such line. The log class applies that when it is opened, writes the new heading and then takes
 * lines. The tests run both on small texts and on real files in a temporary folder.
 */
#include "desktop_updates/installer_log.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace merrowtalk::updates {
namespace {

namespace fs = std::filesystem;

TEST(InstallerLog, KeepsTheLastEntriesThatFitWhole) {
    const std::string three = "--- 1\na\n--- 2\nb\nb\n--- 3\nc\n";
    const struct {
        const char* name;
        std::string text;
        // Counts the install about to be added, so 3 keeps two earlier entries and both 1 and 0
        // keep none.
        std::size_t installs;
        std::size_t max_bytes;
        std::string kept;
    } cases[] = {
        {"empty", "", 5, 100, ""},
        {"all fit", three, 5, 100, three},
        {"the last two before a third", three, 3, 100, "--- 2\nb\nb\n--- 3\nc\n"},
        {"only the new one", three, 1, 100, ""},
        {"no installs", three, 0, 100, ""},
        {"the size drops the oldest", three, 5, 16, "--- 3\nc\n"},
        {"exactly the size", three, 5, 8, "--- 3\nc\n"},
        {"a byte short", three, 5, 7, ""},
        {"no heading", "stray\nlines\n", 5, 100, ""},
        {"before the first heading", "stray\n--- 1\na\n", 5, 100, "--- 1\na\n"},
        {"a heading only at a line's start", "x--- 1\n--- 2\n", 5, 100, "--- 2\n"},
        {"an unfinished last line", "--- 1\na", 5, 100, "--- 1\na\n"},
        {"its line break counts", "--- 1\na", 5, 7, ""},
    };
    // The entries of `three` take 8, 10 and 8 bytes. A limit of 16 holds the last but not the last
    // two, which need 18. "--- 1\na" has 7 bytes but needs 8 with the line break it is given, so a
    // limit of 7 drops it.
    for (const auto& c : cases) {
        EXPECT_EQ(installer_log_before_entry(c.text, c.installs, c.max_bytes), c.kept) << c.name;
    }
}

TEST(InstallerLog, EachInstallBeginsAnEntryAndTheLastFewStay) {
    testing::TempDir dir;
    const fs::path path = dir.path() / installer_log_name;
    for (int install = 1; install <= 7; ++install) {
        InstallerLog log(dir.path(), "--- install " + std::to_string(install));
        ASSERT_GE(log.fd(), 0);
        log.add_line("Installed.");
    }
    // Seven installs leave the last five, the newest included.
    EXPECT_EQ(testing::read_text_file(path), "--- install 3\nInstalled.\n"
                                             "--- install 4\nInstalled.\n"
                                             "--- install 5\nInstalled.\n"
                                             "--- install 6\nInstalled.\n"
                                             "--- install 7\nInstalled.\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // An entry too large to keep goes whole.
    {
        // The heading comes on top of a line that already fills the limit. The block closes this
        // log before the next one opens the file.
        InstallerLog log(dir.path(), "--- large");
        log.add_line(std::string(installer_log_max_bytes, 'x'));
    }
    InstallerLog after(dir.path(), "--- after");
    // The older, smaller entries go too: keeping stops at the first entry, counted from the end,
    // that does not fit.
    EXPECT_EQ(testing::read_text_file(path), "--- after\n");
}

TEST(InstallerLog, WhatStandsInItsPlaceIsMovedAside) {
    testing::TempDir dir;
    const fs::path path = dir.path() / installer_log_name;
    // A folder with something in it, so it cannot simply be opened or removed as empty.
    fs::create_directories(path / "inside");
    InstallerLog log(dir.path(), "--- install");
    ASSERT_GE(log.fd(), 0);
    log.add_line("Installed.");
    EXPECT_EQ(testing::read_text_file(path), "--- install\nInstalled.\n");
    // The folder was renamed with its contents, not deleted.
    EXPECT_TRUE(fs::is_directory(dir.path() / "installer.log.damaged/inside"));
}

} // namespace
} // namespace merrowtalk::updates
