/*
 * Turns each death of the page's process into a pause and a trouble flag. died() and restarted()
 * must alternate, and uptime counts from restarted(), so time spent waiting is not uptime.
 */
#include "shell/web_process_restarts.hpp"

#include <algorithm>

namespace merrowtalk::shell {

std::optional<WebProcessRestarts::Restart> WebProcessRestarts::died(Clock::time_point now) {
    if (waiting_) {
        return std::nullopt;
    }
    waiting_ = true;
    if (now - started_ >= steady_after) {
        deaths_ = 0;
    }
    // Saturates long before it could wrap: the pause stops growing at the longest one anyway.
    deaths_ = std::min(deaths_ + 1, 1000U);
    Restart restart;
    restart.deaths_in_a_row = deaths_;
    restart.newly_troubled = deaths_ == troubled_after;
    restart.troubled = deaths_ >= troubled_after;
    if (deaths_ > 1) {
        Clock::duration pause = first_pause;
        // The second death waits 1 second, the third 2, the seventh 32; the eighth reaches 64 and
        // is cut to 60.
        for (unsigned i = 2; i < deaths_ && pause < longest_pause; ++i) {
            pause *= 2;
        }
        restart.pause = std::min(pause, longest_pause);
    }
    return restart;
}

void WebProcessRestarts::restarted(Clock::time_point now) {
    waiting_ = false;
    started_ = now;
}

} // namespace merrowtalk::shell
