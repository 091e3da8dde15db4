#include "harness.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* program_name = "org.merrowtalk.desktop";

// A virtual X server and a private session bus that the test's programs share, as programs of
// one user's desktop session do.
class Session {
public:
    Session()
        : run_(under_xvfb({"sh", "-c",
                           "echo DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; exec dbus-run-session -- "
                           "sh -c 'echo BUS=$DBUS_SESSION_BUS_ADDRESS; exec sleep 600'"})) {
        auto display = run_.wait_for("DISPLAY=");
        auto bus = run_.wait_for("BUS=");
        if (!display || !bus || home_.path.empty()) {
            return;
        }
        auto space = display->find(' ');
        env_ = {display->substr(0, space),
                display->substr(space + 1),
                "DBUS_SESSION_BUS_ADDRESS=" + bus->substr(4),
                "XDG_DATA_HOME=" + home_.path,
                "XDG_RUNTIME_DIR=" + home_.path,
                "HOME=" + home_.path,
                "NO_AT_BRIDGE=1"};
        bus_ = bus->substr(4);
    }

    bool ready() const { return !env_.empty(); }

    std::unique_ptr<ProgramRun> start_program() const {
        return std::make_unique<ProgramRun>(std::vector<std::string>{MERROWTALK_BINARY}, env_);
    }

    // The process that owns the program's name on the bus, or none.
    std::optional<pid_t> name_owner() const {
        ProgramRun ask({"gdbus", "call", "--address", bus_, "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.GetConnectionUnixProcessID", program_name});
        if (ask.wait_exit() != 0 || ask.lines().empty()) {
            return std::nullopt;
        }
        // "(uint32 1234,)"
        const std::string line = ask.lines().front();
        const auto type = line.find("uint32 ");
        if (type == std::string::npos) {
            return std::nullopt;
        }
        auto digits = line.find_first_of("0123456789", type + 7);
        if (digits == std::string::npos) {
            return std::nullopt;
        }
        return static_cast<pid_t>(std::stol(line.substr(digits)));
    }

    const std::string& bus() const { return bus_; }

private:
    TempDir home_{"instance"};
    ProgramRun run_;
    std::vector<std::string> env_;
    std::string bus_;
};

// Starts racing, the first killed meanwhile (also while the others wait for its answer): never two
// instances, every start that hands over ends with 0, and the instance left owns the name. A start
// that handed over to the first before it was killed leaves none, so one more start afterwards
// must find exactly one instance.
TEST(SingleInstance, ExactlyOneInstanceAfterStartsRacingWithAKillOfTheFirst) {
    enum class First {
        starts_with_them, // all start at once
        owns,             // the others start once the first owns the name
        stalls,           // ... and the first is stopped meanwhile, so they wait for its answer
    };
    struct Round {
        int starts;
        First first;
        std::chrono::milliseconds kill_after;
    };
    const Round rounds[] = {
        {2, First::starts_with_them, 0ms}, {3, First::starts_with_them, 150ms},
        {3, First::owns, 150ms},           {3, First::owns, 600ms},
        {2, First::stalls, 1200ms},        {3, First::stalls, 1200ms},
    };
    Session session;
    ASSERT_TRUE(session.ready());
    for (const auto& round : rounds) {
        const std::string where = "round of " + std::to_string(round.starts) + " starts (" +
                                  std::to_string(static_cast<int>(round.first)) + "), kill after " +
                                  std::to_string(round.kill_after.count()) + " ms";
        std::vector<std::unique_ptr<ProgramRun>> runs;
        runs.push_back(session.start_program());
        if (round.first != First::starts_with_them) {
            const auto given_up = std::chrono::steady_clock::now() + 20s;
            while (session.name_owner() != runs.front()->pid() &&
                   std::chrono::steady_clock::now() < given_up) {
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_EQ(session.name_owner(), runs.front()->pid()) << where;
        }
        if (round.first == First::stalls) {
            ASSERT_EQ(::kill(runs.front()->pid(), SIGSTOP), 0);
        }
        for (int i = 1; i < round.starts; ++i) {
            runs.push_back(session.start_program());
        }
        std::this_thread::sleep_for(round.kill_after);
        ASSERT_EQ(::kill(runs.front()->pid(), SIGKILL), 0);
        (void)runs.front()->wait_exit(10s);

        // Settled: every start but one has ended, and that one owns the name.
        std::vector<ProgramRun*> alive;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            alive.clear();
            for (std::size_t i = 1; i < runs.size(); ++i) {
                if (!runs[i]->wait_exit(0ms)) {
                    alive.push_back(runs[i].get());
                }
            }
            const bool settled = alive.empty() || (alive.size() == 1 &&
                                                   session.name_owner() == alive.front()->pid());
            if (settled || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        for (std::size_t i = 1; i < runs.size(); ++i) {
            if (auto code = runs[i]->wait_exit(0ms)) {
                EXPECT_EQ(*code, 0) << where << runs[i]->transcript(20);
            }
        }
        ASSERT_LE(alive.size(), 1u) << where;
        runs.push_back(session.start_program());
        ProgramRun& last = *runs.back();
        if (alive.empty()) {
            const auto given_up = std::chrono::steady_clock::now() + 20s;
            while (session.name_owner() != last.pid() && !last.wait_exit(0ms) &&
                   std::chrono::steady_clock::now() < given_up) {
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_FALSE(last.wait_exit(0ms)) << where << ": the start after found an instance";
            alive.push_back(&last);
        } else {
            EXPECT_EQ(last.wait_exit(10s), 0) << where << last.transcript(20);
        }
        EXPECT_FALSE(alive.front()->wait_for("starting as the only instance", 0ms))
            << where << alive.front()->transcript(20);
        EXPECT_EQ(session.name_owner(), alive.front()->pid()) << where;
        runs.clear(); // ends the instance before the next round
    }
}

// A program of the user's that holds the program's name and never answers: the start gives up on
// it within a couple of seconds and runs as the only instance.
TEST(SingleInstance, ASilentHolderOfTheNameDelaysTheStartOnlyBriefly) {
    Session session;
    ASSERT_TRUE(session.ready());
    // No main loop: the holder takes every call and answers none.
    ProgramRun holder({"/usr/bin/python3", "-c",
                       "import dbus, dbus.bus, sys, time\n"
                       "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                       "print('HOLDER', bus.request_name(sys.argv[2], "
                       "dbus.bus.NAME_FLAG_DO_NOT_QUEUE), flush=True)\n"
                       "time.sleep(600)\n",
                       session.bus(), program_name});
    auto held = holder.wait_for("HOLDER ");
    ASSERT_TRUE(held) << holder.transcript(10);
    ASSERT_EQ(*held, "HOLDER 1");

    const auto started = std::chrono::steady_clock::now();
    auto run = session.start_program();
    auto gave_up = run->wait_for("which does not answer; starting as the only instance", 10s);
    ASSERT_TRUE(gave_up) << run->transcript(20);
    // The start gives up after 2 s; the bus's own time-out would have held it 25 s. The margin
    // is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_TRUE(run->wait_for("[stand-in] Связь с программой есть."))
        << "the chat page did not load:" << run->transcript(20);
}

} // namespace
} // namespace merrowtalk::testing
