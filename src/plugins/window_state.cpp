/*
 * Keeps the place, size and states of windows from one run to the next. The plug-in's start loads
 * the file into the store; prepare_window then turns a saved entry into creation attributes, and
 * window_created applies what has to wait for the window and listens to its events. Those events
 * and exit_requested record the live window in the store's map, which a mutex guards together with
 * the changed flag. The file is written on a close request, on exit and on stop, and only after a
 * change. Before start has run there is no store, and the other steps do nothing.
 */
#include "plugins/window_state.hpp"

#include "support/atomic_file.hpp"
#include "support/log.hpp"
#include "support/stored_file.hpp"
#include "support/strict_json.hpp"

#include <algorithm>
#include <limits>

namespace merrowtalk::plugins {
namespace {

// Coordinates beyond any desktop, and sizes beyond any window, are damage, not geometry.
constexpr std::int64_t max_coordinate = 1'000'000;
// This limit and the one above fit in 32 bits, which the narrowing casts in parse_window_states
// rely on.
constexpr std::int64_t max_extent = 100'000;
// Many windows' worth; anything larger is not ours.
constexpr std::size_t max_file_bytes = 1024 * 1024;
// The part of a window's top edge that a monitor must show for the window to stay where it was.
constexpr std::int64_t shown_width = 64;
constexpr std::int64_t shown_height = 32;

// Accepts whole numbers only: a missing key, a string or 3.0 gives nothing. The upper limit must
// not be negative, because it is converted to unsigned for the comparison below.
std::optional<std::int64_t> integer_field(const nlohmann::json& object, const char* key,
                                          std::int64_t low, std::int64_t high) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // Compared while still unsigned: 18446744073709551615 would turn into -1 when cast, and -1
        // is a valid coordinate.
        if (u > static_cast<std::uint64_t>(high)) {
            return std::nullopt;
        }
        value = static_cast<std::int64_t>(u);
    } else {
        value = it->get<std::int64_t>();
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Nothing means missing or not a boolean, which the caller must tell apart from a stored false.
std::optional<bool> bool_field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

// Edges in physical pixels; right and bottom lie just past the last pixel.
struct Rect {
    std::int64_t left, top, right, bottom;
};

// The sums are made in 64 bits, so a position near the 32-bit limit plus a size cannot wrap round.
Rect rect_of(shell::PhysicalPosition p, shell::PhysicalSize s) {
    return {p.x, p.y, static_cast<std::int64_t>(p.x) + s.width,
            static_cast<std::int64_t>(p.y) + s.height};
}

// Whether the work area shows enough of the window's top edge to take hold of it.
bool shows_top_edge(const Rect& window, const Rect& area) {
    const std::int64_t width = window.right - window.left;
    const std::int64_t height = window.bottom - window.top;
    // A window smaller than the required strip need only show its whole width or height.
    const std::int64_t need_w = std::min(width, shown_width);
    const std::int64_t need_h = std::min(height, shown_height);
    const std::int64_t overlap_w =
        std::min(window.right, area.right) - std::max(window.left, area.left);
    // With a work area of 1920 by 1040 at 0,0, an 800 by 600 window at 1900,100 overlaps it by 20
    // pixels in width, less than 64, and fails. At 1850,100 the overlap is 70 wide and 32 high,
    // and it passes. Rectangles that lie apart give a negative overlap.
    const std::int64_t overlap_h =
        std::min(window.top + need_h, area.bottom) - std::max(window.top, area.top);
    return window.top >= area.top && window.top < area.bottom && overlap_w >= need_w &&
           overlap_h >= need_h;
}

Rect work_area_of(const shell::Monitor& m) {
    return rect_of(m.work_area_position, m.work_area_size);
}

} // namespace

// All or nothing: one bad entry fails the whole text, and no partial set of windows is returned.
// An empty object is valid and gives no windows.
Result<SavedWindows> parse_window_states(std::string_view text) {
    auto parsed = support::parse_strict_json(text);
    if (!parsed) {
        return make_error(parsed.error());
    }
    const nlohmann::json& root = parsed.value();
    if (!root.is_object()) {
        return make_error("the file does not hold an object");
    }
    SavedWindows windows;
    for (const auto& [label, entry] : root.items()) {
        if (label.empty() || !entry.is_object()) {
            return make_error("the entry \"" + label + "\" is not a window");
        }
        auto x = integer_field(entry, "x", -max_coordinate, max_coordinate);
        auto y = integer_field(entry, "y", -max_coordinate, max_coordinate);
        auto width = integer_field(entry, "width", 1, max_extent);
        auto height = integer_field(entry, "height", 1, max_extent);
        auto maximized = bool_field(entry, "maximized");
        auto visible = bool_field(entry, "visible");
        auto decorated = bool_field(entry, "decorated");
        auto fullscreen = bool_field(entry, "fullscreen");
        // All eight fields are required. Other members of an entry are not looked at.
        if (!x || !y || !width || !height || !maximized || !visible || !decorated || !fullscreen) {
            return make_error("the entry \"" + label + "\" is damaged");
        }
        SavedWindow saved;
        saved.position = {static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
        saved.size = {static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
        saved.maximized = *maximized;
        saved.visible = *visible;
        saved.decorated = *decorated;
        saved.fullscreen = *fullscreen;
        windows.emplace(label, saved);
    }
    return windows;
}

// Writes each field that parse_window_states demands, so the two must change together. The map is
// sorted by label, so equal states give equal text.
std::string format_window_states(const SavedWindows& windows) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [label, saved] : windows) {
        root[label] = {{"x", saved.position.x},        {"y", saved.position.y},
                       {"width", saved.size.width},    {"height", saved.size.height},
                       {"maximized", saved.maximized}, {"visible", saved.visible},
                       {"decorated", saved.decorated}, {"fullscreen", saved.fullscreen}};
    }
    return root.dump(2) + "\n";
}

WindowPlacement place_saved_window(const SavedWindow& saved,
                                   const std::vector<shell::Monitor>& monitors,
                                   const std::optional<shell::Monitor>& primary) {
    const Rect window = rect_of(saved.position, saved.size);
    // The first monitor in the list that shows the top edge wins. Position and size are then kept
    // unchanged, even if the window hangs over that monitor's border.
    for (const auto& monitor : monitors) {
        if (shows_top_edge(window, work_area_of(monitor))) {
            return {saved.position, saved.size, monitor.scale_factor};
        }
    }
    // Without a primary monitor the first one listed stands in.
    std::optional<shell::Monitor> target = primary;
    if (!target && !monitors.empty()) {
        target = monitors.front();
    }
    if (!target) {
        // Nothing to measure against: the window manager places it.
        return {saved.position, saved.size, 1.0};
    }
    const shell::Monitor& m = *target;
    // Limiting the size first keeps the unsigned subtractions below from going under zero. For a
    // work area of 1920 by 1040 at 1920,0, a saved 2400 by 800 window becomes 1920 by 800 and goes
    // to 1920,120.
    shell::PhysicalSize size{std::min(saved.size.width, m.work_area_size.width),
                             std::min(saved.size.height, m.work_area_size.height)};
    shell::PhysicalPosition position{
        m.work_area_position.x +
            static_cast<std::int32_t>((m.work_area_size.width - size.width) / 2),
        m.work_area_position.y +
            static_cast<std::int32_t>((m.work_area_size.height - size.height) / 2)};
    return {position, size, m.scale_factor};
}

WindowStateStore::WindowStateStore(std::filesystem::path file, std::vector<std::string> denied)
    : file_(std::move(file)), denied_(std::move(denied)) {}

// Labels must match a denied one exactly. The list is not changed after construction, so no lock
// is needed.
bool WindowStateStore::tracks(std::string_view label) const {
    return std::find(denied_.begin(), denied_.end(), label) == denied_.end();
}

void WindowStateStore::load() {
    if (file_.empty()) {
        return;
    }
    support::remove_stale_temporaries(file_);
    auto parsed = support::load_stored_file(file_, max_file_bytes, support::LogTopic::window_state,
                                            "the window geometry", &parse_window_states);
    if (!parsed) {
        return;
    }
    // The file is read and parsed before the lock is taken. Entries of denied windows are left out
    // here, but that does not count as a change, so they stay in the file until a later save
    // rewrites it.
    std::lock_guard lock(mutex_);
    windows_.clear();
    for (auto& [label, saved] : *parsed) {
        if (tracks(label)) {
            windows_.emplace(label, saved);
        }
    }
}

Status WindowStateStore::save() {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // A file that could not be read stays as it is; its line was said when it was read.
        if (file_.empty() || !changed_ || support::keeps_unreadable(file_)) {
            return {};
        }
        // The text is made under the lock and written after it is released, so record does not
        // wait for the disk. The flag is cleared before the write: a record made meanwhile sets it
        // again and is not lost.
        text = format_window_states(windows_);
        changed_ = false;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) {
        std::lock_guard lock(mutex_);
        // The data did not reach the file, so the flag is set again and the next save retries.
        changed_ = true;
        return make_error("cannot create " + file_.parent_path().string() + ": " + ec.message());
    }
    Status written = support::replace_file(file_, text, support::Durability::flushed);
    if (!written) {
        std::lock_guard lock(mutex_);
        changed_ = true;
    }
    return written;
}

// Returns a copy, which stays valid after the lock is released and the map changes.
std::optional<SavedWindow> WindowStateStore::saved(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void WindowStateStore::record(const shell::Window& window) {
    if (!tracks(window.label())) {
        return;
    }
    auto maximized = window.is_maximized();
    auto fullscreen = window.is_fullscreen();
    auto minimized = window.is_minimized();
    auto visible = window.is_visible();
    auto decorated = window.is_decorated();
    if (!maximized || !fullscreen || !minimized || !visible || !decorated) {
        return; // the window is going or gone: keep what was known
    }
    std::lock_guard lock(mutex_);
    auto existing = windows_.find(window.label());
    // Starting from the known entry keeps its normal size and place: a window recorded at 800 by
    // 600 and then maximized keeps 800 by 600, with only its maximized state changed.
    SavedWindow next = existing == windows_.end() ? SavedWindow{} : existing->second;
    next.maximized = maximized.value();
    next.fullscreen = fullscreen.value();
    next.visible = visible.value();
    next.decorated = decorated.value();
    const bool normal = !next.maximized && !next.fullscreen && !minimized.value();
    // A window not seen before has no earlier geometry to keep, so its present one is taken even
    // when it is maximized, full-screen or minimized.
    if (normal || existing == windows_.end()) {
        auto position = window.outer_position();
        auto size = window.inner_size();
        // A failed query or an empty size leaves the known geometry alone. A new window is then
        // not stored at all, since an entry with a zero size would make the file count as damaged
        // when it is read.
        if (position && size && size->width > 0 && size->height > 0) {
            next.position = position.value();
            next.size = size.value();
        } else if (existing == windows_.end()) {
            return;
        }
    }
    // An equal entry leaves the flag alone, so a save without real changes does not touch the
    // disk.
    if (existing == windows_.end() || !(existing->second == next)) {
        windows_[window.label()] = next;
        changed_ = true;
    }
}

Status WindowStatePlugin::start(const shell::AppHandle& app) {
    std::filesystem::path file;
    // Without a data folder the path stays empty and start still succeeds: the store works in
    // memory for this run, and its load and save do nothing.
    if (auto folder = app.app_data_dir()) {
        file = folder.value() / WindowStateStore::file_name;
    } else {
        support::log_line(support::LogTopic::window_state, "window geometry is not kept: {}",
                          folder.error());
    }
    store_ = std::make_shared<WindowStateStore>(std::move(file), denied_);
    store_->load();
    app.manage(store_);
    return {};
}

void WindowStatePlugin::prepare_window(const shell::AppHandle& app,
                                       shell::WindowAttributes& attributes) {
    if (!store_ || !store_->tracks(attributes.label)) {
        return;
    }
    auto saved = store_->saved(attributes.label);
    if (!saved) {
        return;
    }
    // The saved geometry is in physical pixels but the attributes are logical, so both are divided
    // by the scale of the monitor the window lands on: 1500 pixels at scale 1.5 become 1000. A
    // scale of zero or less is replaced by 1.
    const WindowPlacement place =
        place_saved_window(*saved, app.available_monitors(), app.primary_monitor());
    const double scale = place.scale_factor > 0 ? place.scale_factor : 1.0;
    attributes.position =
        shell::LogicalPosition{place.position.x / scale, place.position.y / scale};
    attributes.inner_size = shell::LogicalSize{place.size.width / scale, place.size.height / scale};
    attributes.decorations = saved->decorated;
    // A window comes back shown when it was, but never hidden: one created hidden to a tray
    // that is gone would leave no way back to it.
    if (saved->visible) {
        attributes.visible = true;
    }
}

void WindowStatePlugin::window_created(const shell::AppHandle& app, const shell::Window& window) {
    if (!store_ || !store_->tracks(window.label())) {
        return;
    }
    // Maximized and full-screen are applied only now, on top of the normal geometry set by
    // prepare_window. A failure of either call is ignored, and the window stays as it was created.
    if (auto saved = store_->saved(window.label())) {
        if (saved->maximized) {
            (void)window.maximize();
        }
        if (saved->fullscreen) {
            (void)window.set_fullscreen(true);
        }
    }
    // The handler holds weak references, so it keeps neither the store nor the application alive,
    // and an event that arrives after either is gone does nothing.
    std::weak_ptr<WindowStateStore> weak_store = store_;
    window.on_window_event([weak_store, weak_app = app.downgrade(),
                            label = window.label()](const shell::WindowEvent& event) {
        if (event.kind != shell::WindowEventKind::moved &&
            event.kind != shell::WindowEventKind::resized &&
            event.kind != shell::WindowEventKind::close_requested) {
            return;
        }
        auto store = weak_store.lock();
        auto live = weak_app.lock();
        if (!store || !live) {
            return;
        }
        // The window is looked up by label for each event. If it is gone, nothing is recorded, but
        // a close request still saves what is known.
        if (auto current = live->get_window(label)) {
            store->record(*current);
        }
        // Moves and resizes come in quick succession, so they update memory only; the file is
        // written on the close request.
        if (event.kind == shell::WindowEventKind::close_requested) {
            if (Status saved = store->save(); !saved) {
                support::log_line(support::LogTopic::window_state, "{}", saved.error());
            }
        }
    });
}

void WindowStatePlugin::exit_requested(const shell::AppHandle& app) {
    if (!store_) {
        return;
    }
    // Picks up states that changed without a move or resize event. Denied windows are skipped by
    // record itself.
    for (const auto& window : app.windows()) {
        store_->record(window);
    }
    save_logged();
}

// Usually finds nothing changed after exit_requested, but it tries again when that write failed.
void WindowStatePlugin::stop() {
    save_logged();
}

// For callers that cannot return an error: a failed write ends as a log line.
void WindowStatePlugin::save_logged() {
    if (!store_) {
        return;
    }
    if (Status saved = store_->save(); !saved) {
        support::log_line(support::LogTopic::window_state, "{}", saved.error());
    }
}

} // namespace merrowtalk::plugins
