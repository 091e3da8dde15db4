/*
 * Routes a call by name to its row of the command table and answers it with JSON text or an error
 * text. The lookup in `entries` yields a `handle_row` instance compiled for that row, which runs
 * `run_row` at once or inside a worker task. There the arguments become a typed tuple for the
 * body, and the `answer_of` overload for the body's return type makes the `Answer` that `deliver`
 * sends. The bodies come in as a parameter, so the same path serves the program's own set and a
 * replaced one.
 */
#include "app/dispatch.hpp"

#include "app/arguments.hpp"

#include <exception>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

namespace merrowtalk::app {

using nlohmann::json;
using shell::AppHandle;
using shell::Invoke;
using shell::Responder;
using shell::Window;
using updates::DesktopUpdateService;
using Service = std::shared_ptr<DesktopUpdateService>;

namespace {

// A finished call: the JSON text of the result, or the error text.
struct Answer {
    // Decides how `text` is read: JSON when true, a plain message when false.
    bool ok = false;
    std::string text;
};

Answer failed(std::string text) {
    return {false, std::move(text)};
}

Answer failed(std::string_view text) {
    return {false, std::string(text)};
}

// Success carries no value here, so the page receives JSON `null`.
Answer answer_of(const Status& status) {
    return status ? Answer{true, "null"} : failed(status.error());
}

Answer answer_of(const Result<std::string>& text) {
    if (!text) {
        return failed(text.error());
    }
    // The `replace` handler substitutes U+FFFD for invalid UTF-8; the default handler would throw,
    // and a body that succeeded would be answered as failed. Quotes are added and escaped, so
    // `a"b` goes out as `"a\"b"`.
    return {true, json(*text).dump(-1, ' ', false, json::error_handler_t::replace)};
}

Answer answer_of(const Result<mox::OverlaySnapshot>& snapshot) {
    return snapshot ? Answer{true, mox::snapshot_json(*snapshot)} : failed(snapshot.error());
}

Answer answer_of(const Result<updates::DesktopUpdateSnapshot>& snapshot) {
    return snapshot ? Answer{true, updates::snapshot_json_text(*snapshot)}
                    : failed(snapshot.error());
}

Answer answer_of(const Result<updates::InstallTicket>& ticket) {
    return ticket ? Answer{true, updates::to_json(*ticket).dump()} : failed(ticket.error());
}

void deliver(const Responder& responder, Answer answer) {
    if (answer.ok) {
        responder.resolve_json(std::move(answer.text));
    } else {
        responder.reject(std::move(answer.text));
    }
}

// What one call offers its arguments: the calling window, the application and the payload.
struct CallSite {
    // References, not copies: a call site must not outlive the window and the application it was
    // made from. Each one is built for a single `run_row` call.
    const Window& window;
    const AppHandle& app;
    CallArguments args;
};

Result<std::reference_wrapper<const Window>> decode(const CallSite& call, arg::WindowArg) {
    return std::cref(call.window);
}

Result<std::reference_wrapper<const AppHandle>> decode(const CallSite& call, arg::AppArg) {
    return std::cref(call.app);
}

Result<Service> decode(const CallSite& call, arg::ServiceArg) {
    if (auto service = call.app.try_state<DesktopUpdateService>()) {
        return service;
    }
    return make_error(
        fmt::format("state not managed for field `service` on command `{}`", call.args.command()));
}

template <class T>
Result<T> decode(const CallSite& call, const Param<T>& param) {
    // `param.read` points to a member of `CallArguments`, so the row's parameter itself selects
    // the reader and this one overload serves every `Param<T>`.
    return (call.args.*param.read)(param.key);
}

// The type an argument has once decoded. For the window and the application it is a
// `reference_wrapper`, so the tuple of values refers to them instead of copying them.
template <class A>
using DecodedOf = std::decay_t<
    decltype(decode(std::declval<const CallSite&>(), std::declval<const A&>()).value())>;

// Decodes `args` in order; the first failure ends the decoding and the rest are not read.
template <class... A>
Result<std::tuple<DecodedOf<A>...>> decode_all(const CallSite& call, const std::tuple<A...>& args) {
    // Optionals let the slots start empty and be filled one at a time, without asking the decoded
    // types for a default constructor.
    std::tuple<std::optional<DecodedOf<A>>...> slots;
    std::optional<Error> failure;
    // The fold over `&&` runs left to right and stops at the first false. For `mox_pause`, a bad
    // `epoch` means `until` is not looked at. With no arguments the fold is true and the result is
    // an empty tuple.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)([&] {
            auto value = decode(call, std::get<I>(args));
            if (!value) {
                failure = make_error(value.error());
                return false;
            }
            std::get<I>(slots).emplace(std::move(value).value());
            return true;
        }() && ...);
    }
    (std::index_sequence_for<A...>{});
    if (failure) {
        return std::move(*failure);
    }
    // Reached only when no decoding failed, so each slot holds a value and may be dereferenced.
    return std::apply(
        [](auto&... slot) { return std::tuple<DecodedOf<A>...>(std::move(*slot)...); }, slots);
}

// Decode, check the calling window, run the body, and answer: the same steps for every row.
template <std::size_t I, class Body>
Answer run_row(const CallSite& call, const Body& body) {
    constexpr const auto& row = std::get<I>(command_table);
    // Decoding comes before the window check, so a call with bad arguments from a window that is
    // not admitted gets the decoding error, not the refusal.
    auto values = decode_all(call, row.args);
    if (!values) {
        return failed(values.error());
    }
    if (!row.callers.admit(call.window.label())) {
        return failed(row.callers.refusal);
    }
    // A body with a new return type needs its own `answer_of` overload, or this line does not
    // compile for its row.
    return answer_of(std::apply(body, std::move(values).value()));
}

// Every body's failure is an answer, whatever it throws.
template <class Run>
Answer guarded(const Run& run) {
    try {
        return run();
    } catch (const std::exception& e) {
        return failed(std::string("command failed: ") + e.what());
    } catch (...) {
        return failed(std::string("command failed"));
    }
}

// Inline rows answer before returning. Worker rows move the call into a task that keeps the
// application only while it works, so a worker never drops the last hold on it.
template <std::size_t I>
void handle_row(const AppHandle& app, Invoke& invoke, const CommandBodies& bodies) {
    constexpr const auto& row = std::get<I>(command_table);
    if constexpr (row.runs == Runs::main_thread) {
        deliver(invoke.responder, guarded([&] {
                    return run_row<I>(
                        CallSite{invoke.window, app, CallArguments(invoke.command, invoke.args)},
                        bodies.get<I>());
                }));
    } else {
        // The task can run after `invoke` and `bodies` are gone, so it captures the window,
        // responder and body by copy and takes over the command and arguments by move.
        app.async_runtime().spawn(
            [weak = app.downgrade(), window = invoke.window, command = std::move(invoke.command),
             args = std::move(invoke.args), responder = invoke.responder, body = bodies.get<I>()] {
                deliver(responder, guarded([&] {
                            // If the application ended before the task started, the call is
                            // rejected without running the body.
                            auto task_app = weak.lock();
                            if (!task_app) {
                                return failed(std::string("the application has ended"));
                            }
                            return run_row<I>(
                                CallSite{window, *task_app, CallArguments(command, args)}, body);
                        }));
            });
    }
}

// Links a name known at run time to a row index fixed at compile time: `handle` has the same
// signature for every row, whatever its body's type.
struct Entry {
    std::string_view name;
    void (*handle)(const AppHandle&, Invoke&, const CommandBodies&);
};

constexpr auto entries = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Entry, command_count>{
        Entry{std::get<I>(command_table).name, &handle_row<I>}...};
}
(std::make_index_sequence<command_count>{});

// Scans in table order, so if two rows shared a name the earlier one would answer.
const Entry* find_entry(std::string_view name) {
    for (const Entry& entry : entries) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// Answers a name that is none of the table's as a command that does not exist.
void dispatch_or_reject(const AppHandle& app, Invoke& invoke, const CommandBodies& bodies) {
    // Reading `invoke.command` for the message is valid because a false result means no handler
    // ran, and so nothing was moved out of `invoke`.
    if (!dispatch_command(app, invoke, bodies)) {
        invoke.responder.reject(fmt::format("command {} not found", invoke.command));
    }
}

} // namespace

const CommandBodies& program_bodies() {
    // Built on the first call and kept until the program exits, so the returned reference can be
    // held.
    static const CommandBodies bodies;
    return bodies;
}

bool dispatch_command(const AppHandle& app, Invoke& invoke, const CommandBodies& bodies) {
    const Entry* entry = find_entry(invoke.command);
    if (!entry) {
        return false;
    }
    entry->handle(app, invoke, bodies);
    return true;
}

void invoke_handler(const AppHandle& app, Invoke invoke) {
    dispatch_or_reject(app, invoke, program_bodies());
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies) {
    // The handler shares ownership, which keeps the bodies alive as long as it exists. `bodies`
    // must not be null: each call dereferences it.
    return [bodies = std::move(bodies)](const AppHandle& app, Invoke invoke) {
        dispatch_or_reject(app, invoke, *bodies);
    };
}

} // namespace merrowtalk::app
