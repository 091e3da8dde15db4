#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace merrowtalk::net {

// When the server gives a connection up, and which one it gives up to let a newcomer in: plain
// functions of the connections' states and times, so that every case can be tried without a
// socket.

using Clock = std::chrono::steady_clock;

struct ConnectionLimits {
    std::size_t max_connections = 128;
    // A request head must arrive whole within this of the connection's opening or of the
    // previous answer, however often its client sends a byte.
    std::chrono::milliseconds head_deadline{10'000};
    // An answer must be taken whole within this.
    std::chrono::milliseconds answer_deadline{30'000};
    // An answer whose client takes none of its bytes for this long is given up.
    std::chrono::milliseconds stall_deadline{5'000};
    // How long a closing connection reads on after its last answer, so that unread request bytes
    // do not turn the close into a reset that destroys the answer in flight.
    std::chrono::milliseconds linger{2'000};
};

// What a connection is doing.
enum class Stage {
    // Waiting for a whole request and never served: a client that has not asked yet.
    awaiting_first,
    // Its last answer is out; reading on only until the client has it.
    lingering,
    // Served, and kept alive for the client's next request (a page's own connections).
    awaiting_next,
    // Its answer is on its way.
    answering,
};

struct ConnectionState {
    Stage stage = Stage::awaiting_first;
    // Awaiting its first request, it had sent bytes by the time it was let in: connections let in
    // together are read only once all are in, and one that came with its request (as a page's
    // does) is not one that has not asked.
    bool asked = false;
    // Answering, its answer is being made (an asset decoded) rather than waiting for its client:
    // the client cannot be stalling.
    bool preparing = false;
    // When the present phase began: the wait for a request, the answer, the linger.
    Clock::time_point phase_began{};
    // When it last moved: its phase began, its client last took bytes of its answer, or the
    // answer's making last moved on.
    Clock::time_point progress_at{};
};

// How readily the cap gives a connection up, from the most expendable.
enum class Standing {
    unasked,
    lingering,
    // Kept alive for its next request, or being answered. By progress alone, an answer that its
    // client has stopped taking goes before a connection served a moment ago, and one still being
    // taken goes last.
    in_use,
};

Standing standing(const ConnectionState& state);

// When the connection is given up unless it moves on first.
Clock::time_point give_up_at(const ConnectionState& state, const ConnectionLimits& limits);

// The connection to give up so that a newcomer can come in: the most expendable by its standing,
// and of those the one longest without progress (the earlier in `states` on a tie). None when
// `states` is empty.
std::optional<std::size_t> most_expendable(std::span<const ConnectionState> states);

} // namespace merrowtalk::net
