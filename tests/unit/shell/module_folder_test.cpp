/*
 * Builds real program folders on disk and asks checked_module_folder whether the module folder in
 * them may be used. Both tests work from tables: a case installs an acceptable layout with
 * install, alters ownership, modes or files, then compares the verdict and the path or refusal
 * text that comes back. The first test alters the program's folder and what lies in it, the second
 * a folder two levels above. Both change owners, so they are skipped unless run as root.
 */
#include "shell/module_folder.hpp"
#include "support/test_app.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace merrowtalk::shell {
namespace {

using testing::TempDir;

constexpr const char* module_dir = "web-process";
constexpr const char* module_file = "libbridge.so";
// Any user id but root's would do; files are handed to it by number, so no account needs to exist.
constexpr uid_t nobody = 65534;

// A program folder at `program` with its module folder and module, as an install makes them.
void install(const std::filesystem::path& program) {
    std::filesystem::create_directories(program / module_dir);
    ::chmod(program.c_str(), 0755);
    ::chmod((program / module_dir).c_str(), 0700);
    // The temporary stream closes at the end of this statement, so the module is written out
    // before its mode is set.
    std::ofstream(program / module_dir / module_file) << "module";
    ::chmod((program / module_dir / module_file).c_str(), 0644);
}

struct FolderCase {
    const char* name;
    // Changes the installed layout; the program's folder is handed over.
    std::function<void(const std::filesystem::path& program)> change;
    bool passes;
    // Looked for only when the folder is refused, so passing cases leave it empty.
    const char* says; // part of the refusal
};

TEST(ModuleFolder, OnlyAFolderNoOtherUserCanChangeIsUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    // Each case departs from the installed layout in one respect, so a refusal can be traced to
    // that change.
    const FolderCase cases[] = {
        {"as installed", [](const auto&) {}, true, ""},
        {"the module folder writable by its group",
         [](const auto& p) { ::chmod((p / module_dir).c_str(), 0770); }, false,
         "may be written by another user"},
        {"the program's folder writable by all", [](const auto& p) { ::chmod(p.c_str(), 0777); },
         false, "may be written by another user"},
        {"another module writable by all",
         [](const auto& p) {
             // The module itself stays as installed: one writable file beside it is enough for a
             // refusal.
             std::ofstream(p / module_dir / "libother.so") << "x";
             ::chmod((p / module_dir / "libother.so").c_str(), 0666);
         },
         false, "libother.so may be written by another user"},
        {"another module of another user",
         [](const auto& p) {
             std::ofstream(p / module_dir / "libother.so") << "x";
             // A failed ASSERT_EQ returns from this lambda only; the test records the failure and
             // still runs the check.
             ASSERT_EQ(::chown((p / module_dir / "libother.so").c_str(), nobody, nobody), 0);
         },
         false, "libother.so may be written by another user"},
        {"the module as a link",
         [](const auto& p) {
             // The link leads to the very file that was installed, so the refusal is for the link
             // itself and not for its target.
             std::filesystem::rename(p / module_dir / module_file, p / "real.so");
             std::filesystem::create_symlink(p / "real.so", p / module_dir / module_file);
         },
         false, "is not a regular file"},
        {"a folder in the module folder",
         [](const auto& p) { std::filesystem::create_directory(p / module_dir / "sub"); }, false,
         "is not a regular file"},
        {"no module", [](const auto& p) { std::filesystem::remove(p / module_dir / module_file); },
         false, "is missing"},
        {"the module folder owned by another user",
         [](const auto& p) { ASSERT_EQ(::chown((p / module_dir).c_str(), nobody, nobody), 0); },
         false, "may be written by another user"},
    };
    for (const auto& c : cases) {
        // The changes are not undone, so every case installs into a folder of its own.
        TempDir root;
        const auto program = root.path() / "program";
        install(program);
        c.change(program);
        auto checked = checked_module_folder(program.string(), module_dir, module_file);
        EXPECT_EQ(checked.ok(), c.passes) << c.name;
        if (checked) {
            EXPECT_EQ(*checked, (program / module_dir).string());
        } else {
            EXPECT_NE(checked.error().find(c.says), std::string::npos)
                << c.name << ": " << checked.error();
        }
    }
}

// Someone who may rename a folder above the program could put a module folder of their own in
// its place; a sticky folder of root's (like the system's temporary folder) lets no one do that.
TEST(ModuleFolder, EveryFolderAboveIsCheckedAndOnlyRootsStickyFoldersMayBeOpen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving folders to another user needs root";
    }
    struct Above {
        const char* name;
        // The leading 01 in 01777 is the sticky bit. With root as owner 0777 is refused and 01777
        // passes; with another owner even 0755 is refused, since an owner can write there.
        mode_t mode;
        uid_t owner;
        bool passes;
    };
    const Above aboves[] = {
        {"private", 0755, 0, true},
        {"writable by its group", 0775, 0, false},
        {"writable by all", 0777, 0, false},
        {"sticky and writable by all, root's", 01777, 0, true},
        {"sticky and writable by all, another user's", 01777, nobody, false},
        {"another user's, private", 0755, nobody, false},
    };
    for (const auto& a : aboves) {
        TempDir root;
        const auto above = root.path() / "above";
        const auto program = above / "deeper" / "program";
        // install sets modes from the program's folder down; the folders above it get theirs from
        // the umask. They are therefore set explicitly: under umask 0002 "deeper" would be 0775,
        // and its group's write permission would refuse every case.
        install(program);
        ::chmod((above / "deeper").c_str(), 0755);
        ASSERT_EQ(::chown(above.c_str(), a.owner, 0), 0);
        ASSERT_EQ(::chmod(above.c_str(), a.mode), 0);
        auto checked = checked_module_folder(program.string(), module_dir, module_file);
        EXPECT_EQ(checked.ok(), a.passes) << a.name;
        if (!checked) {
            EXPECT_NE(checked.error().find(above.string()), std::string::npos)
                << a.name << ": " << checked.error();
        }
    }
}

} // namespace
} // namespace merrowtalk::shell
