/*
 * Runs the shell host under a virtual X server and judges it by the PROBE lines in its output. The
 * first two tests load a page and compare each probe's line with the answer expected from the
 * bridge, admitted or refused. The third copies the program and its web process module into a
 * temporary folder, alters one thing about the module, and expects either a refusal to start or a
 * normal run. Each test, and each case of the third, starts a process of its own, so no state
 * passes between them.
 */
#include "harness.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace merrowtalk::testing {
namespace {

TEST(BridgeInTheEngine, CallsAreCheckedByWindowAndFrameOriginAndEventsArrive) {
    ProgramRun run(under_xvfb({SHELL_HOST}));

    // The prefix stops before the outcome, so a refused call still yields a line and fails with
    // its text below, instead of running into the time-out.
    auto own = run.wait_for("PROBE own-");
    ASSERT_TRUE(own) << "no answer to the page's own command";
    EXPECT_NE(own->find(R"(PROBE own-admitted {"command":"mox_snapshot","window":"main"})"),
              std::string::npos)
        << *own;

    // This probe is refused by command name, while the snapshot above was admitted: being admitted
    // for one command does not open the others.
    auto refused = run.wait_for("PROBE start-drag-");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("PROBE start-drag-refused Command mox_start_drag not allowed by ACL"),
              std::string::npos)
        << *refused;

    auto event = run.wait_for("PROBE event");
    ASSERT_TRUE(event);
    // The payload arrives as data, whatever characters it holds.
    EXPECT_NE(event->find(R"(PROBE event {"from":"native","text":"Мокс \"ы\" \\ </script>"})"),
              std::string::npos)
        << *event;

    // The same command that the main window was granted is refused here, so the verdict cannot
    // rest on the command alone.
    auto frame = run.wait_for("PROBE frame-");
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find("PROBE frame-refused Command mox_snapshot not allowed by ACL"),
              std::string::npos)
        << *frame;
}

// Every call is judged by the origin that the engine gave the calling document, whatever the page
// says or does; the page's content policy does not stand in the way.
TEST(BridgeInTheEngine, CallsThatPassForWhatTheyAreNotAreJudgedByTheirOwnDocument) {
    ProgramRun run(under_xvfb({SHELL_HOST, "attacks.html"}));

    constexpr const char* main_page = R"(admitted {"command":"mox_snapshot","window":"main"})";
    constexpr const char* refused = "refused Command mox_snapshot not allowed by ACL";
    // A srcdoc document inherits the origin of the page that embeds it, which is why it is
    // admitted, while a data: document has an opaque origin and is refused.
    const struct {
        const char* name;
        // Matched as the beginning of the outcome: "refused command failed" also accepts a line
        // that goes on with a reason.
        const char* outcome;
    } cases[] = {
        {"forged-main", main_page},
        {"forged", refused},
        {"cross", refused},
        {"srcdoc", main_page},
        {"data", refused},
        {"sandboxed", refused},
        {"csp", main_page},
        {"inflight", "ok 200"},
        {"dropped", "refused command failed: no answer"},
        {"thrown", "refused command failed"},
        {"size-limit", main_page},
        {"size-over", "refused invalid request: the arguments are too large"},
        {"kept-before", main_page},
        {"kept-after", "refused invalid request: the calling document has left its frame"},
    };
    for (const auto& c : cases) {
        // The closing space keeps one name from matching another that it begins: "PROBE forged "
        // is not found in "PROBE forged-main admitted".
        const std::string prefix = std::string("PROBE ") + c.name + " ";
        auto line = run.wait_for(prefix, std::chrono::seconds(60));
        ASSERT_TRUE(line) << "no outcome for " << c.name;
        EXPECT_NE(line->find(prefix + c.outcome), std::string::npos) << *line;
    }
}

// The program opens no window unless the module of its web processes lies in its own folder beside
// it, which no one else may write: another user could otherwise run code in every page.
TEST(BridgeInTheEngine, NoWindowOpensWithoutASafeWebProcessModule) {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(SHELL_HOST).parent_path() / "merrowtalk-web-process";
    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> arrange;
        const char* refusal; // none: the program runs and its page calls it
    } cases[] = {
        {"a sound copy", [](const fs::path&) {}, nullptr},
        {"no folder", [](const fs::path& folder) { fs::remove_all(folder); }, " is missing"},
        {"a folder others may write",
         [](const fs::path& folder) {
             // The write bit is added to the present ones; replacing them would also take away
             // read and search access, and the case would then test something else.
             fs::permissions(folder, fs::perms::group_write, fs::perm_options::add);
         },
         " may be written by another user"},
        {"a module others may write",
         [](const fs::path& folder) {
             fs::permissions(folder / "libmerrowtalk_page_bridge.so", fs::perms::others_write,
                             fs::perm_options::add);
         },
         " may be written by another user"},
        {"a writable stranger in the folder",
         [](const fs::path& folder) {
             // The temporary stream is closed at the end of this statement, so the file exists
             // when its permissions change.
             std::ofstream(folder / "other.so") << "x";
             fs::permissions(folder / "other.so", fs::perms::others_write, fs::perm_options::add);
         },
         " may be written by another user"},
        {"a link in place of the folder",
         [&built](const fs::path& folder) {
             // The copied folder has to go first, because a link cannot be created at a path that
             // is taken.
             fs::remove_all(folder);
             fs::create_directory_symlink(built, folder);
         },
         " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp("bridge-module");
        ASSERT_FALSE(temp.path.empty());
        const fs::path dir(temp.path);
        // The program looks for the module beside itself, so running a copy lets each case spoil
        // its own folder and leave the built one intact.
        fs::copy_file(SHELL_HOST, dir / "shell_host");
        fs::copy(built, dir / "merrowtalk-web-process", fs::copy_options::recursive);
        c.arrange(dir / "merrowtalk-web-process");

        {
            ProgramRun run(under_xvfb({(dir / "shell_host").string()}));
            if (c.refusal) {
                auto line = run.wait_for("web process module cannot be used");
                ASSERT_TRUE(line);
                EXPECT_NE(line->find(c.refusal), std::string::npos) << *line;
                // The message alone is not enough: the program must also end by itself with this
                // status.
                EXPECT_EQ(run.wait_exit(), 101);
            } else {
                auto own = run.wait_for("PROBE own-");
                ASSERT_TRUE(own);
                EXPECT_NE(own->find("PROBE own-admitted"), std::string::npos) << *own;
            }
        }
    }
}

} // namespace
} // namespace merrowtalk::testing
