/*
 * Works out a connection's deadline from its stage and ranks connections by how readily they can
 * be dropped; the functions only read the state they are given.
 */
#include "net/connection_rules.hpp"

#include <algorithm>

namespace merrowtalk::net {

Standing standing(const ConnectionState& state) {
    switch (state.stage) {
    case Stage::awaiting_first:
        return state.asked ? Standing::in_use : Standing::unasked;
    case Stage::lingering:
        return Standing::lingering;
    case Stage::awaiting_next:
    case Stage::answering:
        break;
    }
    return Standing::in_use;
}

Clock::time_point give_up_at(const ConnectionState& state, const ConnectionLimits& limits) {
    switch (state.stage) {
    case Stage::awaiting_first:
    case Stage::awaiting_next:
        return state.phase_began + limits.head_deadline;
    case Stage::lingering:
        return state.phase_began + limits.linger;
    case Stage::answering:
        break;
    }
    const Clock::time_point whole = state.phase_began + limits.answer_deadline;
    // No stall is counted while preparing; the whole answer deadline alone applies.
    if (state.preparing) {
        return whole;
    }
    // The earlier limit wins. With 60 s for the answer and 10 s for a stall, progress at 20 s
    // gives 30 s, while progress at 55 s gives 60 s.
    return std::min(whole, state.progress_at + limits.stall_deadline);
}

std::optional<std::size_t> most_expendable(std::span<const ConnectionState> states) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (!chosen) {
            chosen = i;
            continue;
        }
        const ConnectionState& best = states[*chosen];
        const Standing a = standing(states[i]);
        const Standing b = standing(best);
        // The order of Standing's enumerators is the order of dropping. Among equals the one
        // longest without progress goes, and a full tie keeps the lower index.
        if (a < b || (a == b && states[i].progress_at < best.progress_at)) {
            chosen = i;
        }
    }
    return chosen;
}

} // namespace merrowtalk::net
