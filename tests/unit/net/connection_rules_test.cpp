/*
 * Checks the two rules that limit the server's connections: give_up_at() tells when a connection
 * is dropped, and most_expendable() picks the one to close when a newcomer needs room. Both work
 * on plain connection states and fixed times, so no test opens a socket or waits.
 */
#include "net/connection_rules.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::net {
namespace {

using namespace std::chrono_literals;

// A fixed origin; the times in the tables are offsets from it.
const Clock::time_point t0{};

Clock::time_point at(std::chrono::milliseconds since) {
    return t0 + since;
}

// The two times are when the stage began and when it last made progress. Asked and preparing
// default to false, as most cases need neither.
ConnectionState state(Stage stage, std::chrono::milliseconds began,
                      std::chrono::milliseconds progress, bool asked = false,
                      bool preparing = false) {
    return ConnectionState{stage, asked, preparing, at(began), at(progress)};
}

TEST(ConnectionRules, WhenAConnectionIsGivenUp) {
    // The four limits all differ, so the expected time shows which one applied.
    ConnectionLimits limits;
    limits.head_deadline = 10s;
    limits.answer_deadline = 30s;
    limits.stall_deadline = 5s;
    limits.linger = 2s;
    struct Case {
        const char* what;
        ConnectionState state;
        std::chrono::milliseconds expected;
    };
    // An answer ends at the earlier of its last progress plus 5s and its start plus 30s. Progress
    // at 10s gives 15s; progress at 27s would give 32s, so the 30s limit wins. While the answer is
    // still being made, the stall limit does not count.
    const Case cases[] = {
        {"a request must come whole, however often a byte of it comes",
         state(Stage::awaiting_first, 0s, 9s), 10s},
        {"so must the next one on a kept connection, from the last answer",
         state(Stage::awaiting_next, 3s, 3s), 13s},
        {"a closing connection reads on only a while", state(Stage::lingering, 1s, 1s), 3s},
        {"an answer its client takes nothing of stalls", state(Stage::answering, 0s, 0s), 5s},
        {"its client's progress moves the stall on", state(Stage::answering, 0s, 10s), 15s},
        {"but never past the answer's own limit", state(Stage::answering, 0s, 27s), 30s},
        {"an answer being made (an asset decoded) is no client's stall",
         state(Stage::answering, 0s, 0s, false, true), 30s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(give_up_at(c.state, limits), at(c.expected)) << c.what;
    }
}

TEST(ConnectionRules, WhichConnectionMakesRoomForANewcomer) {
    struct Case {
        const char* what;
        std::vector<ConnectionState> states;
        // The index of the connection to close, or nothing when none is open.
        std::optional<std::size_t> expected;
    };
    // Connections that have not asked go first, then lingering ones, then those in use, where the
    // earliest last progress loses. An answer that moved at 1s goes before a kept connection from
    // 2s, but one that moved at 9s outlives it.
    const Case cases[] = {
        {"none open", {}, std::nullopt},
        {"one that has not asked goes before a lingering one and those in use",
         {state(Stage::answering, 0s, 0s), state(Stage::lingering, 1s, 1s),
          state(Stage::awaiting_first, 5s, 5s)},
         2},
        {"of those that have not asked, the oldest",
         {state(Stage::awaiting_first, 3s, 3s), state(Stage::awaiting_first, 1s, 1s)},
         1},
        {"a lingering one goes before those in use",
         {state(Stage::awaiting_next, 0s, 0s), state(Stage::lingering, 9s, 9s)},
         1},
        {"an answer whose client stopped taking it goes before a page's kept connection",
         {state(Stage::awaiting_next, 2s, 2s), state(Stage::answering, 0s, 1s)},
         1},
        {"a page's kept connection goes before an answer still being taken",
         {state(Stage::answering, 0s, 9s), state(Stage::awaiting_next, 2s, 2s)},
         1},
        {"an answer being made counts from when its making last moved on",
         {state(Stage::answering, 0s, 6s, false, true), state(Stage::awaiting_next, 4s, 4s)},
         1},
        {"one let in with its request, not yet read, is in use: it does not make room for those "
         "let in with it",
         {state(Stage::awaiting_first, 10s, 10s, true), state(Stage::answering, 0s, 1s),
          state(Stage::awaiting_first, 10s, 10s, true)},
         1},
        {"of equals, the first",
         {state(Stage::lingering, 1s, 1s), state(Stage::lingering, 1s, 1s)},
         0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(most_expendable(c.states), c.expected) << c.what;
    }
}

} // namespace
} // namespace merrowtalk::net
