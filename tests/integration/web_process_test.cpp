#include "harness.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <thread>

// The chat page's engine process dies again and again: the program starts it again after
// growing pauses, says so, and lives on.
namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

// How many output lines so far contain `text`.
std::size_t lines_with(const ProgramRun& run, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : run.lines()) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Another program (or a full disk) kills each web process 2 s after it started, for 40 s.
TEST(WebProcessThatKeepsDying, IsStartedAgainAfterGrowingPausesAndTheProgramLivesOn) {
    TempDir home("web-process");
    ProgramRun run(under_xvfb({"sh", "-c",
                               "echo DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; exec "
                               "dbus-run-session -- " MERROWTALK_BINARY}),
                   {"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                    "HOME=" + home.path, "NO_AT_BRIDGE=1"});
    auto display_line = run.wait_for("DISPLAY=");
    ASSERT_TRUE(display_line);
    const auto space = display_line->find(' ');
    const std::vector<std::string> display = {display_line->substr(0, space),
                                              display_line->substr(space + 1)};
    ASSERT_TRUE(run.wait_for("[stand-in] Связь с программой есть.", 60s * time_scale))
        << run.transcript(30);
    const auto program = process_of(MERROWTALK_BINARY);
    ASSERT_TRUE(program);

    // Every web process seen, with when it was first seen.
    std::map<pid_t, std::chrono::steady_clock::time_point> seen;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 40s) {
        const auto now = std::chrono::steady_clock::now();
        for (const pid_t engine : children_named(*program, "WebKitWebProces")) {
            const auto [entry, fresh] = seen.try_emplace(engine, now);
            if (!fresh && now - entry->second >= 2s) {
                ::kill(engine, SIGKILL);
            }
        }
        ASSERT_EQ(process_of(MERROWTALK_BINARY), program)
            << "the program ended" << run.transcript(40);
        std::this_thread::sleep_for(50ms);
    }
    std::cerr << "web processes started in 40 s: " << seen.size() << '\n';
    EXPECT_LE(seen.size(), 12u) << run.transcript(40);
    // Each death is said; that the page keeps failing, once.
    EXPECT_GE(lines_with(run, "lost its engine process (crashed); loading it again in "), 2u)
        << run.transcript(40);
    EXPECT_EQ(lines_with(run, "times in a row, each soon after it started; it loads again after "
                              "pauses that grow to a minute, and the window says so meanwhile"),
              1u)
        << run.transcript(40);

    // Left alone, the chat comes back once its pause is over, and the program ends as usual.
    const std::size_t mark = run.line_count();
    EXPECT_TRUE(run.wait_for_from(mark, "[stand-in] Связь с программой есть.", 90s * time_scale))
        << run.transcript(40);
    ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, display);
    EXPECT_EQ(closer.wait_exit(), 0);
    EXPECT_EQ(run.wait_exit(), 0) << run.transcript(40);
}

} // namespace
} // namespace merrowtalk::testing
