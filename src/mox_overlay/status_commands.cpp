/*
 * Keeps the model's availability and the ready acknowledgement in step with what the overlay page
 * reports. A report of readiness is stored for the sync run, which shows the window only if the
 * report still fits the snapshot. A failure, or a retry after one, drops it, so the page has to
 * report again before the window can be shown.
 */
#include "mox_overlay/status_commands.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/labels.hpp"
#include "shell/app.hpp"

#include <string>

namespace merrowtalk::mox {

Status mox_overlay_ready(const shell::Window&, const shell::AppHandle& app, std::string_view epoch,
                         std::uint64_t revision) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        // If the model moved from revision 7 to 8 while the page drew 7, the report is ignored and
        // the page must acknowledge 8.
        if (state->model.epoch_matches(epoch) && revision == state->model.revision) {
            state->ready_acknowledgement = ReadyAcknowledgement{std::string(epoch), revision};
        }
    }
    request_sync(app);
    return {};
}

Status mox_overlay_error(const shell::Window& window, const shell::AppHandle& app) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        state->model.availability = "error";
        state->ready_acknowledgement.reset();
        engine->set_shown(false);
        ++state->model.revision;
    }
    if (Status hidden = window.hide(); !hidden) {
        return hidden;
    }
    request_sync(app);
    return {};
}

Status mox_retry_overlay(const shell::Window&, const shell::AppHandle& app) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        if (state->model.availability == "error") {
            state->model.availability = "ready";
            state->ready_acknowledgement.reset();
            ++state->model.revision;
        }
    }
    // The reload happens in any availability, not just after an error.
    if (auto overlay = app.get_window(overlay_window_label)) {
        if (Status reloaded = overlay->reload(); !reloaded) {
            return reloaded;
        }
    }
    request_sync(app);
    return {};
}

} // namespace merrowtalk::mox
