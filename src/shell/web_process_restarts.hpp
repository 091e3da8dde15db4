#pragma once

#include <chrono>
#include <optional>

namespace merrowtalk::shell {

// When a page whose engine process died is loaded again. A death after the page had stayed up
// a while loads it again at once; each further death soon after a start waits twice as long as
// the one before, up to a minute, so that a process that keeps dying (a full disk, another
// program killing it) does not keep the machine busy starting new ones. Plain state on a clock
// that the caller reads; the caller runs the pause's timer.
class WebProcessRestarts {
public:
    using Clock = std::chrono::steady_clock;

    // A page that has stayed up this long since its last start begins the count again.
    static constexpr Clock::duration steady_after = std::chrono::seconds(30);
    static constexpr Clock::duration first_pause = std::chrono::seconds(1);
    static constexpr Clock::duration longest_pause = std::chrono::minutes(1);
    // Deaths in a row from which the program says that the page keeps failing.
    static constexpr unsigned troubled_after = 3;

    struct Restart {
        // How long to wait before loading the page again; zero: at once.
        Clock::duration pause{};
        unsigned deaths_in_a_row = 0;
        // The count has just reached `troubled_after`: worth one line.
        bool newly_troubled = false;
        // The count is at `troubled_after` or more: the window says so while it waits.
        bool troubled = false;
    };

    // `started`: when the page was first loaded.
    explicit WebProcessRestarts(Clock::time_point started) : started_(started) {}

    // The page's engine process died at `now`. None while a restart is already waiting: a process
    // that died meanwhile (one that showed something during the pause) changes nothing.
    [[nodiscard]] std::optional<Restart> died(Clock::time_point now);
    // The page is being loaded again at `now`.
    void restarted(Clock::time_point now);

    [[nodiscard]] bool waiting() const { return waiting_; }

private:
    Clock::time_point started_;
    unsigned deaths_ = 0;
    bool waiting_ = false;
};

} // namespace merrowtalk::shell
