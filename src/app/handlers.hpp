#pragma once

#include "mox_overlay/engine.hpp"
#include "shell/app.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace merrowtalk::app {

using Flag = std::shared_ptr<std::atomic<bool>>;

// How the set-up made the main window, kept in the application's state: a main window destroyed
// from outside is made again, its page loaded anew, when the user asks for the chat.
struct MainWindowMaker {
    std::function<Result<shell::Window>(const shell::AppHandle&)> make;
};

void on_main_window_event(const shell::AppHandle& app, const shell::WindowEvent& event,
                          const Flag& tray_available, const Flag& quitting);
void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id,
                        const Flag& quitting);
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);
// The program was started again while it runs: the running instance shows its main window, as
// the tray's "open" does for a hidden one.
void on_second_start(const shell::AppHandle& app);

// Captions the tray items "open" and "mox-show" after the two visibilities, when they changed.
void sync_tray_labels(const shell::AppHandle& app, bool main_visible, bool overlay_visible);

// The window "main" exists, is visible and is not minimized.
bool main_window_visible(const shell::AppHandle& app);

// What the tray caption last said of the overlay (false before the first captioning).
bool overlay_shown_in_tray(const shell::AppHandle& app);

Status hide_main_window(const shell::AppHandle& app);
Status show_main_window(const shell::AppHandle& app);

// What the overlay is given to reach the chat window: the three functions above.
mox::ChatWindowHooks chat_window_hooks();

} // namespace merrowtalk::app
