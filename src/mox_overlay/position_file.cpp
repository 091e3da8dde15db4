/*
 * Turns the mascot's place into a small JSON file and back. Loading runs from the path through the
 * stored-file helper to the strict parser, and ends in the function that accepts the object or
 * array form. Saving goes the other way: it measures the window, reads the layout flags from the
 * Engine's model under its lock, computes the anchor and replaces the file, and only then places
 * the window again and requests a sync. Nothing is cached here, so each load reads the file anew.
 */
#include "mox_overlay/position_file.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/placement.hpp"
#include "shell/app.hpp"
#include "support/atomic_file.hpp"
#include "support/json_writer.hpp"
#include "support/stored_file.hpp"
#include "support/strict_json.hpp"

#include <algorithm>
#include <system_error>

namespace merrowtalk::mox {
namespace {

// Null is a valid answer and means no name. The array form needs it, since its three elements must
// all be there: [null, 12.5, 3.25] is a place on an unnamed monitor.
bool read_monitor(const nlohmann::json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (!value.is_string()) {
        return false;
    }
    out = value.get<std::string>();
    return true;
}

// Whole numbers pass as well as fractions, so 12 reads as 12.0, while the text "12" is refused.
bool read_coordinate(const nlohmann::json& value, double& out) {
    if (!value.is_number()) {
        return false;
    }
    out = value.get<double>();
    return true;
}

// The file holds one small object; anything much larger is not ours.
constexpr std::size_t max_position_file_bytes = 64 * 1024;

constexpr const char* position_file_what = "the mascot's position";

// Gives the loader the Result it expects. Bad JSON, a missing coordinate and an unknown key all
// end in this one message.
Result<Position> parse_position_bytes(std::string_view text) {
    auto position = parse_position_file(text);
    if (!position) {
        return make_error("it does not hold a position");
    }
    return *position;
}

} // namespace

// The monitor key is written even without a name, as null, so x 12.5 and y 3.25 give
// {"monitor":null,"x":12.5,"y":3.25}, which read_position takes back unchanged.
std::string write_position(const Position& position) {
    std::string out = "{\"monitor\":";
    if (position.monitor) {
        support::append_json_string(out, *position.monitor);
    } else {
        out += "null";
    }
    out += ",\"x\":";
    support::append_json_f64(out, position.x);
    out += ",\"y\":";
    support::append_json_f64(out, position.y);
    out += '}';
    return out;
}

std::optional<Position> read_position(const nlohmann::json& value) {
    Position position;
    if (value.is_array()) {
        // The size is tested first because indexing a constant array past its end is undefined;
        // the || stops before any element is touched.
        if (value.size() != 3 || !read_monitor(value[0], position.monitor) ||
            !read_coordinate(value[1], position.x) || !read_coordinate(value[2], position.y)) {
            return std::nullopt;
        }
        return position;
    }
    if (!value.is_object()) {
        return std::nullopt;
    }
    bool has_x = false;
    bool has_y = false;
    for (const auto& [key, field] : value.items()) {
        // Stays false for a key no branch knows, so {"x":1,"y":2,"z":3} is refused as a whole.
        bool ok = false;
        if (key == "monitor") {
            ok = read_monitor(field, position.monitor);
        } else if (key == "x") {
            ok = has_x = read_coordinate(field, position.x);
        } else if (key == "y") {
            ok = has_y = read_coordinate(field, position.y);
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    // Without this a missing coordinate would pass as the default 0.0. A missing monitor is fine
    // and stays absent.
    if (!has_x || !has_y) {
        return std::nullopt;
    }
    return position;
}

std::optional<Position> parse_position_file(std::string_view text) {
    // The strict reader also refuses a key given twice, which the plain one would let pass.
    auto value = support::parse_strict_json(text, 1);
    if (!value) {
        return std::nullopt;
    }
    return read_position(value.value());
}

Result<std::filesystem::path> position_path(const shell::AppHandle& app) {
    auto folder = app.app_data_dir();
    if (!folder) {
        return make_error(folder.error());
    }
    return folder.value() / position_file_name;
}

std::optional<Position> load_saved_position(const shell::AppHandle& app) {
    auto path = position_path(app);
    if (!path) {
        return std::nullopt;
    }
    return support::load_stored_file(path.value(), max_position_file_bytes, support::LogTopic::mox,
                                     position_file_what, &parse_position_bytes);
}

void prepare_position_file(const shell::AppHandle& app) {
    auto path = position_path(app);
    if (!path) {
        return;
    }
    support::remove_stale_temporaries(path.value());
    (void)load_saved_position(app);
}

Status save_position(const shell::AppHandle& app, const shell::Window& window) {
    auto monitor = window.current_monitor();
    if (!monitor) {
        return make_error(monitor.error());
    }
    auto outer_position = window.outer_position();
    if (!outer_position) {
        return make_error(outer_position.error());
    }
    auto outer_size = window.outer_size();
    if (!outer_size) {
        return make_error(outer_size.error());
    }
    bool layout_left = false;
    bool layout_top = false;
    {
        // The lock lasts only for this block, so it is not held during the disk work and the
        // placement below.
        auto state = engine_of(app)->lock();
        layout_left = state->model.layout_left;
        layout_top = state->model.layout_top;
    }

    Position record = mascot_anchor(monitor.value(), outer_position.value(), outer_size.value(),
                                    layout_left, layout_top);

    auto path = position_path(app);
    if (!path) {
        return make_error(path.error());
    }
    const std::filesystem::path folder = path.value().parent_path();
    // A bare file name has no parent: an empty data folder would give just the file's name and end
    // here.
    if (folder.empty()) {
        return make_error("position directory unavailable");
    }
    std::error_code error;
    // A folder that already exists is no error but makes the call return false, so the error code
    // is tested instead.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return make_error(error.message());
    }
    if (Status written = support::replace_file(path.value(), write_position(record),
                                               support::Durability::closed);
        !written) {
        return written;
    }
    // The new file is already in place here: a failure is reported and skips the sync, but the
    // saved position stays.
    if (Status placed = apply_placement(app, window); !placed) {
        return placed;
    }
    request_sync(app);
    return {};
}

} // namespace merrowtalk::mox
