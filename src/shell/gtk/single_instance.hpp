#pragma once

#include <functional>
#include <memory>
#include <string>

namespace merrowtalk::shell::gtk {

// The program's one instance on the session bus: the process that owns the program's name there.
// A later start finds the owner, asks it to come forward ("Activate" of
// org.freedesktop.Application) and ends once the owner has answered. The owner answers on a thread
// of its own, so that a start never waits for the owner's event loop, which may still be busy
// starting.
class SingleInstance {
public:
    enum class Outcome {
        owner,    // this process owns the name
        unowned,  // it runs without the name: no session bus, or a holder that never answers
        activated // another instance owns the name and has answered: this one ends
    };

    // Decides this process's part. `on_activate` runs on the answering thread for each later
    // start, while the answer is kept.
    static std::unique_ptr<SingleInstance>
    claim(const std::string& app_id, std::function<void()> on_activate, Outcome& outcome);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct State;

private:
    explicit SingleInstance(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace merrowtalk::shell::gtk
