#include "app/dispatch.hpp"

#include "app/arguments.hpp"
#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/preferences_command.hpp"
#include "desktop_updates/prepare_install_command.hpp"
#include "desktop_updates/snapshot_command.hpp"
#include "desktop_updates/update_check.hpp"
#include "mox_overlay/command_frame.hpp"
#include "mox_overlay/message_commands.hpp"
#include "mox_overlay/session_commands.hpp"
#include "mox_overlay/status_commands.hpp"

#include <exception>
#include <fmt/format.h>
#include <tuple>
#include <utility>

namespace merrowtalk::app {

using nlohmann::json;
using shell::AppHandle;
using shell::Invoke;
using shell::Responder;
using shell::Window;
using updates::DesktopUpdateService;
using Service = CommandBodies::Service;

namespace {

enum class Command : std::uint8_t {
    mox_begin_session,
    mox_clear_session,
    mox_snapshot,
    mox_sync_preferences,
    mox_publish_message,
    mox_reconcile,
    mox_action,
    mox_navigation_result,
    mox_pause,
    mox_hit_regions,
    mox_overlay_ready,
    mox_overlay_error,
    mox_retry_overlay,
    mox_start_drag,
    mox_finish_drag,
    mox_reset_position,
    mox_test_notification,
    desktop_update_snapshot,
    desktop_update_check,
    desktop_update_download,
    desktop_update_set_preferences,
    desktop_update_prepare_install,
    desktop_update_install,
};

std::optional<Command> find_command(std::string_view name) {
    for (std::size_t i = 0; i < command_names.size(); ++i) {
        if (command_names[i] == name) {
            return static_cast<Command>(i);
        }
    }
    return std::nullopt;
}

// A finished call: the JSON text of the result, or the error text.
struct Answer {
    bool ok = false;
    std::string text;
};

Answer failed(std::string text) {
    return {false, std::move(text)};
}

Answer answer_of(const Status& status) {
    return status ? Answer{true, "null"} : failed(status.error());
}

Answer answer_of(const Result<std::string>& text) {
    if (!text) {
        return failed(text.error());
    }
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

// Calls `body` with the decoded arguments, or answers the first decoding error.
template <class... T, class Body>
Answer settle(Result<std::tuple<T...>> decoded, Body&& body) {
    if (!decoded) {
        return failed(decoded.error());
    }
    return answer_of(std::apply(std::forward<Body>(body), std::move(decoded).value()));
}

// The update service comes last among an update command's arguments.
Result<Service> managed_service(const AppHandle& app, std::string_view command) {
    if (auto service = app.try_state<DesktopUpdateService>()) {
        return service;
    }
    return make_error(
        fmt::format("state not managed for field `service` on command `{}`", command));
}

template <class... T, class Body>
Answer settle_update(const AppHandle& app, std::string_view command,
                     Result<std::tuple<T...>> decoded, Body&& body) {
    if (!decoded) {
        return failed(decoded.error());
    }
    auto service = managed_service(app, command);
    if (!service) {
        return failed(service.error());
    }
    return answer_of(std::apply(
        [&](auto&&... arguments) {
            return body(std::forward<decltype(arguments)>(arguments)..., *service);
        },
        std::move(decoded).value()));
}

// Runs `work(app, window_label, arguments)` on a worker and answers from there. The task keeps
// the application only while it works, so a worker never drops the last hold on it.
template <class Work>
void spawn_answer(const AppHandle& app, Invoke& invoke, Work work) {
    std::weak_ptr<shell::AppCore> weak = app.core();
    app.async_runtime().spawn([weak = std::move(weak), label = invoke.window.label(),
                               command = std::move(invoke.command), args = std::move(invoke.args),
                               responder = invoke.responder, work = std::move(work)] {
        Answer answer;
        try {
            if (auto core = weak.lock()) {
                answer = work(AppHandle(std::move(core)), label, CallArguments(command, args));
            } else {
                answer = failed("the application has ended");
            }
        } catch (const std::exception& e) {
            answer = failed(std::string("command failed: ") + e.what());
        } catch (...) {
            answer = failed("command failed");
        }
        deliver(responder, std::move(answer));
    });
}

Answer run_command(Command command, const AppHandle& app, const Invoke& invoke,
                   const CommandBodies& bodies) {
    using namespace param;
    const Window& window = invoke.window;
    const CallArguments args(invoke.command, invoke.args);
    const std::string_view label = window.label();

    switch (command) {
    case Command::mox_begin_session:
        return answer_of(bodies.mox_begin_session(window, app));
    case Command::mox_clear_session:
        return settle(args.read(text("epoch")), [&](std::string epoch) {
            return bodies.mox_clear_session(window, app, epoch);
        });
    case Command::mox_snapshot:
        return answer_of(bodies.mox_snapshot(window, app));
    case Command::mox_sync_preferences:
        return settle(args.read(text("epoch"), preferences("preferences")),
                      [&](std::string epoch, mox::Preferences chosen) {
                          return bodies.mox_sync_preferences(window, app, epoch, std::move(chosen));
                      });
    case Command::mox_publish_message:
        return settle(args.read(text("epoch"), message("message")), [&](std::string epoch,
                                                                        mox::Message announced) {
            return bodies.mox_publish_message(window, app, epoch, std::move(announced));
        });
    case Command::mox_reconcile:
        return settle(
            args.read(text("epoch"), target_list("removeTargets"), message_list("updates")),
            [&](std::string epoch, std::vector<mox::Target> remove,
                std::vector<mox::Message> updates) {
                return bodies.mox_reconcile(window, app, epoch, std::move(remove),
                                            std::move(updates));
            });
    case Command::mox_action:
        return settle(args.read(text("epoch"), action("action")),
                      [&](std::string epoch, mox::Action taken) {
                          return bodies.mox_action(window, app, epoch, std::move(taken));
                      });
    case Command::mox_navigation_result:
        return settle(args.read(text("epoch"), text("requestId"), text("result")),
                      [&](std::string epoch, std::string request_id, std::string result) {
                          return bodies.mox_navigation_result(window, app, epoch, request_id,
                                                              result);
                      });
    case Command::mox_pause:
        return settle(args.read(text("epoch"), optional_u64("until")),
                      [&](std::string epoch, std::optional<std::uint64_t> until) {
                          return bodies.mox_pause(window, app, epoch, until);
                      });
    case Command::mox_hit_regions:
        return settle(args.read(text("epoch"), region_list("regions"), optional_f64("walkOffset")),
                      [&](std::string epoch, std::vector<mox::Region> regions,
                          std::optional<double> walk_offset) {
                          return bodies.mox_hit_regions(window, app, epoch, std::move(regions),
                                                        walk_offset);
                      });
    case Command::mox_overlay_ready:
        return settle(args.read(text("epoch"), u64("revision")),
                      [&](std::string epoch, std::uint64_t revision) {
                          return bodies.mox_overlay_ready(window, app, epoch, revision);
                      });
    case Command::mox_overlay_error:
        return answer_of(bodies.mox_overlay_error(window, app));
    case Command::mox_retry_overlay:
        return answer_of(bodies.mox_retry_overlay(window, app));
    case Command::mox_start_drag:
        return settle(args.read(text("epoch")),
                      [&](std::string epoch) { return bodies.mox_start_drag(window, app, epoch); });
    case Command::mox_finish_drag:
        return settle(args.read(text("epoch")), [&](std::string epoch) {
            return bodies.mox_finish_drag(window, app, epoch);
        });
    case Command::mox_reset_position:
        return answer_of(bodies.mox_reset_position(window, app));
    case Command::mox_test_notification:
        return answer_of(bodies.mox_test_notification(window, app));
    case Command::desktop_update_snapshot:
        return settle_update(app, invoke.command, args.read(), [&](const Service& service) {
            return bodies.desktop_update_snapshot(label, service);
        });
    case Command::desktop_update_set_preferences:
        return settle_update(
            app, invoke.command, args.read(boolean("autoCheck"), optional_text("deferVersion")),
            [&](bool auto_check, std::optional<std::string> defer_version, const Service& service) {
                return bodies.desktop_update_set_preferences(label, auto_check,
                                                             std::move(defer_version), service);
            });
    case Command::desktop_update_prepare_install:
        return settle_update(
            app, invoke.command, args.read(text("candidateId"), install_guard("guard")),
            [&](std::string candidate_id, updates::InstallGuard guard, const Service& service) {
                return bodies.desktop_update_prepare_install(label, candidate_id, std::move(guard),
                                                             service);
            });
    case Command::desktop_update_install:
        return settle_update(app, invoke.command, args.read(text("ticketId")),
                             [&](std::string ticket_id, const Service& service) {
                                 return bodies.desktop_update_install(label, ticket_id, service);
                             });
    case Command::desktop_update_check:
    case Command::desktop_update_download:
        break; // dispatch_command hands these to a worker before coming here
    }
    return failed(fmt::format("command {} not found", invoke.command));
}

Error not_available(std::string_view command) {
    return make_error(fmt::format("{} is not available yet", command));
}

// An overlay body still to come: its window test, then the notice.
Status overlay_pending(const Window& window, std::string_view command) {
    if (Status allowed = mox::authorize_command(window.label(), command); !allowed) {
        return allowed;
    }
    return not_available(command);
}

// An update body still to come: its "mainWindowOnly" test, then the notice.
Error update_pending(std::string_view window_label, std::string_view command) {
    if (window_label != "main") {
        return make_error(updates::codes::main_window_only);
    }
    return not_available(command);
}

CommandBodies build_program_bodies() {
    using Text = CommandBodies::Text;
    using App = CommandBodies::App;
    using UpdateAnswer = CommandBodies::UpdateAnswer;
    CommandBodies bodies;
    bodies.mox_begin_session = mox::mox_begin_session;
    bodies.mox_clear_session = mox::mox_clear_session;
    bodies.mox_snapshot = mox::mox_snapshot;
    bodies.mox_sync_preferences = mox::mox_sync_preferences;
    bodies.mox_publish_message = mox::mox_publish_message;
    bodies.mox_reconcile = mox::mox_reconcile;
    bodies.mox_action = [](const Window& window, const App&, Text, mox::Action) {
        return overlay_pending(window, "mox_action");
    };
    bodies.mox_navigation_result = mox::mox_navigation_result;
    bodies.mox_pause = mox::mox_pause;
    bodies.mox_hit_regions = [](const Window& window, const App&, Text, std::vector<mox::Region>,
                                std::optional<double>) {
        return overlay_pending(window, "mox_hit_regions");
    };
    bodies.mox_overlay_ready = mox::mox_overlay_ready;
    bodies.mox_overlay_error = mox::mox_overlay_error;
    bodies.mox_retry_overlay = mox::mox_retry_overlay;
    bodies.mox_start_drag = [](const Window& window, const App&, Text) {
        return overlay_pending(window, "mox_start_drag");
    };
    bodies.mox_finish_drag = [](const Window& window, const App&, Text) {
        return overlay_pending(window, "mox_finish_drag");
    };
    bodies.mox_reset_position = [](const Window& window, const App&) {
        return overlay_pending(window, "mox_reset_position");
    };
    bodies.mox_test_notification = mox::mox_test_notification;

    bodies.desktop_update_snapshot = updates::desktop_update_snapshot;
    bodies.desktop_update_check = updates::desktop_update_check;
    bodies.desktop_update_download = [](Text label, Text, const Service&) -> UpdateAnswer {
        return update_pending(label, "desktop_update_download");
    };
    bodies.desktop_update_set_preferences = updates::desktop_update_set_preferences;
    bodies.desktop_update_prepare_install = updates::desktop_update_prepare_install;
    bodies.desktop_update_install = [](Text label, Text, const Service&) -> Status {
        return update_pending(label, "desktop_update_install");
    };
    return bodies;
}

} // namespace

const CommandBodies& program_bodies() {
    static const CommandBodies bodies = build_program_bodies();
    return bodies;
}

bool dispatch_command(const AppHandle& app, Invoke& invoke, const CommandBodies& bodies) {
    const auto command = find_command(invoke.command);
    if (!command) {
        return false;
    }
    using namespace param;
    if (*command == Command::desktop_update_check) {
        spawn_answer(
            app, invoke,
            [body = bodies.desktop_update_check](const AppHandle& task_app, std::string_view label,
                                                 const CallArguments& args) {
                return settle_update(task_app, "desktop_update_check", args.read(),
                                     [&](const Service& service) { return body(label, service); });
            });
        return true;
    }
    if (*command == Command::desktop_update_download) {
        spawn_answer(
            app, invoke,
            [body = bodies.desktop_update_download](
                const AppHandle& task_app, std::string_view label, const CallArguments& args) {
                return settle_update(task_app, "desktop_update_download",
                                     args.read(text("candidateId")),
                                     [&](std::string candidate_id, const Service& service) {
                                         return body(label, candidate_id, service);
                                     });
            });
        return true;
    }
    deliver(invoke.responder, run_command(*command, app, invoke, bodies));
    return true;
}

void invoke_handler(const AppHandle& app, Invoke invoke) {
    if (!dispatch_command(app, invoke)) {
        invoke.responder.reject(fmt::format("command {} not found", invoke.command));
    }
}

shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies) {
    return [bodies = std::move(bodies)](const AppHandle& app, Invoke invoke) {
        if (!dispatch_command(app, invoke, *bodies)) {
            invoke.responder.reject(fmt::format("command {} not found", invoke.command));
        }
    };
}

} // namespace merrowtalk::app
