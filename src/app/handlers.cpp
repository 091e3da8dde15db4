/*
 * Turns window, tray and second-start events into showing or hiding the chat window or ending the
 * application, and keeps the tray captions in step. Showing and hiding each tell the overlay side
 * whether the chat is hidden to the tray, and that side reaches back through `chat_window_hooks`.
 * The last captions live in `TrayMenuState` under its mutex and also decide what the overlay's
 * menu item does. The `quitting` flag has to be set before an exit from the menu, because the
 * close handler reads it to tell hiding from ending.
 */
#include "app/handlers.hpp"

#include "app/tray_state.hpp"
#include "context/window_labels.hpp"
#include "mox_overlay/action_commands.hpp"
#include "mox_overlay/engine.hpp"
#include "support/log.hpp"

namespace merrowtalk::app {
namespace {

using context::main_window_label;

// For the requests that only a log line can answer.
void show_main_window_or_log(const shell::AppHandle& app) {
    if (Status s = show_main_window(app); !s) {
        support::log_line(support::LogTopic::tray, s.error());
    }
}

} // namespace

void on_main_window_event(const shell::AppHandle& app, const shell::WindowEvent& event,
                          const Flag& tray_available, const Flag& quitting) {
    switch (event.kind) {
    case shell::WindowEventKind::resized:
    case shell::WindowEventKind::focused:
    // Destroyed from outside: the tray's captions and the overlay follow.
    case shell::WindowEventKind::destroyed:
        mox::request_sync(app);
        break;
    case shell::WindowEventKind::close_requested:
        // Hiding needs a tray to bring the window back from, and must not hold up an exit under
        // way. With a tray and `quitting` false, the close becomes a hide; with either condition
        // missing it goes on to `exit`.
        if (tray_available->load() && !quitting->load()) {
            auto window = app.get_window(main_window_label);
            // A missing window counts as a failed hide, so the close goes ahead.
            Status hidden = window ? window->hide() : Status(make_error("main window unavailable"));
            if (hidden) {
                // Called only after the hide succeeded; otherwise the window would stay on screen
                // and ignore its close button. It also makes the `close_prevented` test below skip
                // the exit.
                event.prevent_close();
                mox::set_main_hidden_to_tray(app, true);
            } else {
                support::log_line(support::LogTopic::tray,
                                  "Не удалось скрыть окно; приложение будет закрыто: {}",
                                  hidden.error());
            }
        }
        // A close that goes on ends the application with code 0 once "main" is gone: the shell
        // exits when its last window is destroyed, and the overlay window never counts as kept.
        if (!event.close_prevented()) {
            app.exit(0);
        }
        break;
    default:
        break;
    }
}

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id,
                        const Flag& quitting) {
    if (item_id == item_open) {
        // A minimized window counts as not visible, so choosing the item restores it instead of
        // hiding it.
        Status s = main_window_visible(app) ? hide_main_window(app) : show_main_window(app);
        if (!s) {
            support::log_line(support::LogTopic::tray, s.error());
        }
    } else if (item_id == item_mox_show) {
        // The choice follows the caption the user has just read, not a fresh query of the overlay,
        // so the action matches the item's text.
        if (Status s = mox::run_named_action(app, overlay_shown_in_tray(app) ? "hide" : "show");
            !s) {
            support::log_line(support::LogTopic::mox, s.error());
        }
    } else if (item_id == item_mox_reset) {
        if (Status s = mox::run_named_action(app, "reset"); !s) {
            support::log_line(support::LogTopic::mox, s.error());
        }
    } else if (item_id == item_exit) {
        // Set before `exit`, so that a close request arriving during shutdown is not turned into a
        // hide.
        quitting->exchange(true);
        app.exit(0);
    }
}

// Acts on the release alone, so a press followed by its release shows the window once.
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
    using Event = shell::TrayIconEvent;
    // Tray hosts on Linux pass on only the left click ("activate") and the middle click
    // ("secondary activate"); both bring the chat back.
    if (event.kind == Event::Kind::click && event.state == Event::State::up &&
        (event.button == Event::Button::left || event.button == Event::Button::middle)) {
        show_main_window_or_log(app);
    }
}

void on_second_start(const shell::AppHandle& app) {
    show_main_window_or_log(app);
}

void sync_tray_labels(const shell::AppHandle& app, bool main_visible, bool overlay_visible) {
    auto state = app.try_state<TrayMenuState>();
    if (!state) {
        return;
    }
    // Held across the comparison, both caption changes and the store, so concurrent calls cannot
    // leave the captions and the recorded pair disagreeing.
    std::lock_guard lock(state->mutex);
    // `captioned` is empty before the first call, which therefore writes both captions. After
    // (true, false), a repeat returns here, while (true, true) sets both texts again.
    if (state->captioned && state->captioned->main_visible == main_visible &&
        state->captioned->overlay_visible == overlay_visible) {
        return;
    }
    (void)state->tray.set_item_text(item_open, main_visible ? "Убрать в трей" : "Открыть");
    (void)state->tray.set_item_text(item_mox_show,
                                    overlay_visible ? "Скрыть Мокса" : "Показать Мокса");
    state->captioned = TrayMenuState::Pair{main_visible, overlay_visible};
}

bool main_window_visible(const shell::AppHandle& app) {
    auto window = app.get_window(main_window_label);
    if (!window) {
        return false;
    }
    // A failed visibility query counts as not visible.
    auto visible = window->is_visible();
    if (!visible || !visible.value()) {
        return false;
    }
    // A failed query here counts as not minimized, so a window known to be visible is still
    // reported as visible.
    auto minimized = window->is_minimized();
    return !(minimized && minimized.value());
}

bool overlay_shown_in_tray(const shell::AppHandle& app) {
    auto state = app.try_state<TrayMenuState>();
    if (!state) {
        return false;
    }
    std::lock_guard lock(state->mutex);
    return state->captioned && state->captioned->overlay_visible;
}

Status hide_main_window(const shell::AppHandle& app) {
    auto window = app.get_window(main_window_label);
    if (!window) {
        return make_error("main window unavailable");
    }
    if (Status s = window->hide(); !s) {
        return s;
    }
    // Recorded only once the window is really hidden; a failed hide returns above and leaves the
    // overlay's view unchanged.
    mox::set_main_hidden_to_tray(app, true);
    return {};
}

Status show_main_window(const shell::AppHandle& app) {
    auto window = app.get_window(main_window_label);
    if (!window) {
        // Destroyed from outside: made again.
        if (const auto maker = app.try_state<MainWindowMaker>()) {
            // With no maker in the state, or when making fails, `window` stays empty and the check
            // below reports the missing window.
            if (auto made = maker->make(app)) {
                window = std::move(made.value());
            }
        }
    }
    if (!window) {
        return make_error("Не найдено главное окно Merrowtalk.");
    }
    // Restored before it is shown, since a window hidden while minimized would otherwise come back
    // still minimized.
    if (Status s = window->unminimize(); !s) {
        return make_error("Не удалось восстановить размер окна: " + s.error());
    }
    if (Status s = window->show(); !s) {
        return make_error("Не удалось показать окно: " + s.error());
    }
    // Placed before the focus request: the window is on screen by now, so a failure to focus is
    // reported to the caller but does not leave the chat marked as hidden.
    mox::set_main_hidden_to_tray(app, false);
    if (Status s = window->focus(); !s) {
        return make_error("Не удалось передать фокус окну: " + s.error());
    }
    return {};
}

// The functions capture nothing and find the window and tray state through the handle they are
// given.
mox::ChatWindowHooks chat_window_hooks() {
    return {
        .visible = main_window_visible, .show = show_main_window, .caption_tray = sync_tray_labels};
}

} // namespace merrowtalk::app
