#pragma once

#include "shell/app.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::plugins {

// What the store remembers of one window: its outer position and inner size in physical pixels
// (the size and place it has when neither maximized nor full-screen) and four states.
struct SavedWindow {
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const SavedWindow&) const = default;
};

using SavedWindows = std::map<std::string, SavedWindow, std::less<>>;

// The file's text: one object keyed by window label. Anything else, or a value out of range, is
// a damaged file.
[[nodiscard]] Result<SavedWindows> parse_window_states(std::string_view text);
std::string format_window_states(const SavedWindows& windows);

// Where a saved window goes on the monitors there are now: where it was when a monitor's work
// area shows its top edge, else centred on the primary monitor's work area and no larger than it.
struct WindowPlacement {
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
    double scale_factor = 1.0; // of the monitor it lands on
};
WindowPlacement place_saved_window(const SavedWindow& saved,
                                   const std::vector<shell::Monitor>& monitors,
                                   const std::optional<shell::Monitor>& primary);

// The window-geometry store, kept in the application's state: remembers every window but the
// denied ones in ".window-state.json" in the application data folder, and gives "main" its size,
// place and state back when it is created.
class WindowStateStore {
public:
    static constexpr std::string_view file_name = ".window-state.json";

    // `file` empty: nothing is read or written (no data folder).
    WindowStateStore(std::filesystem::path file, std::vector<std::string> denied);

    // Reads the file, after removing what interrupted writes left. A damaged file is moved aside
    // (renamed, never deleted or copied) and an unreadable one is never written over during this
    // run; either way the store starts empty and one line says so.
    void load();
    // Writes every remembered window, whole, through a temporary sibling, when something changed
    // since the file was read or written.
    [[nodiscard]] Status save();

    bool tracks(std::string_view label) const;
    std::optional<SavedWindow> saved(std::string_view label) const;
    // Takes what the window is now. Its size and place are kept only while it is neither
    // maximized, minimized nor full-screen, so that the size it returns to is remembered.
    void record(const shell::Window& window);
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::vector<std::string> denied_;
    mutable std::mutex mutex_;
    SavedWindows windows_;
    bool changed_ = false;
};

// The "window-geometry store" plug-in. Its commands are not offered to pages.
class WindowStatePlugin final : public shell::Plugin {
public:
    explicit WindowStatePlugin(std::vector<std::string> denied) : denied_(std::move(denied)) {}

    std::string name() const override { return "window-state"; }
    Status start(const shell::AppHandle& app) override;
    void prepare_window(const shell::AppHandle& app, shell::WindowAttributes& attributes) override;
    void window_created(const shell::AppHandle& app, const shell::Window& window) override;
    void exit_requested(const shell::AppHandle& app) override;
    void stop() override;

private:
    void save_logged();

    std::vector<std::string> denied_;
    std::shared_ptr<WindowStateStore> store_;
};

} // namespace merrowtalk::plugins
