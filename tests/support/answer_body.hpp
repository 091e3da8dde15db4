#pragma once

// The asset server's answers without its sockets: a request that must wait is served again once
// its wait is over, and a body made as it goes out is read whole, as a client would read it.

#include "net/http_server.hpp"
#include "wake_count.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace merrowtalk::testing {

// What `answer` gives, asked again after each wait it asks for (as the server does).
inline net::Answer answer_when_ready(const std::function<net::Answer()>& answer) {
    net::Answer given = answer();
    while (given.is_later()) {
        WakeCount woken;
        const auto subscription = given.subscribe(woken.wake());
        if (!woken.wait_past(0)) {
            return net::text_answer(504, "never woken");
        }
        given = answer();
    }
    return given;
}

// The whole body of `answer`; none when it fails or a wait for it never ends.
inline std::optional<std::string> read_body(const net::Answer& answer) {
    std::string body;
    WakeCount woken;
    while (body.size() < answer.body_size()) {
        const int seen = woken.count();
        const auto next = answer.next(body.size(), woken.wake());
        if (next.outcome == net::BodySource::Outcome::failed) {
            return std::nullopt;
        }
        if (next.outcome == net::BodySource::Outcome::waiting) {
            if (!woken.wait_past(seen)) {
                return std::nullopt;
            }
            continue;
        }
        const std::size_t taken =
            std::min<std::size_t>(next.piece.bytes.size(), answer.body_size() - body.size());
        body.append(reinterpret_cast<const char*>(next.piece.bytes.data()), taken);
    }
    return body;
}

} // namespace merrowtalk::testing
