#include "mox_overlay/overlay_window.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/labels.hpp"
#include "mox_overlay/placement.hpp"
#include "mox_overlay/window_handlers.hpp"
#include "plugins/updater/url.hpp"
#include "shell/app.hpp"

namespace merrowtalk::mox {

std::optional<std::string> overlay_page_url(std::string_view main_url) {
    const auto parsed = plugins::updater::parse_url(main_url);
    if (!parsed) {
        return std::nullopt;
    }
    std::string url = parsed->scheme + "://";
    if (!parsed->user.empty() || parsed->password) {
        url += parsed->user;
        if (parsed->password) {
            url += ':' + *parsed->password;
        }
        url += '@';
    }
    url += parsed->host;
    if (parsed->port) {
        url += ':' + *parsed->port;
    }
    url += overlay_page_path;
    return url;
}

Result<shell::Window> create_overlay_window(const shell::AppHandle& app) {
    const auto main = app.get_window(main_window_label);
    if (!main) {
        return make_error("main window unavailable");
    }
    auto main_url = main->url();
    if (!main_url) {
        return make_error(main_url.error());
    }
    auto page_url = overlay_page_url(main_url.value());
    if (!page_url) {
        return make_error("invalid main window URL: " + main_url.value());
    }

    shell::WindowAttributes attributes;
    attributes.label = std::string(overlay_window_label);
    attributes.url = *page_url;
    attributes.title = overlay_title;
    attributes.inner_size = shell::LogicalSize{overlay_max_width, overlay_max_height};
    attributes.resizable = false;
    // Shown later by the sync, once the page has rendered; mapped then without taking focus.
    attributes.visible = false;
    attributes.focus_on_show = false;
    attributes.decorations = false;
    attributes.transparent = true;
    attributes.always_on_top = true;
    attributes.skip_taskbar = true;
    attributes.desktop_overlay = true;
    // Same origin as the chat: one engine process carries both pages instead of a second one.
    attributes.share_process_with = std::string(main_window_label);
    attributes.navigation_filter = [page = *page_url](const std::string& requested) {
        return allow_overlay_navigation(page, requested);
    };
    attributes.new_window_handler = refuse_overlay_new_window;

    auto window = app.create_window(std::move(attributes));
    if (!window) {
        return make_error(window.error());
    }
    // The shape last handed over was an earlier window's (one destroyed from outside): this one
    // has none yet, and must get the current one even when the page sends the same regions.
    engine_of(app)->lock()->window_shape.reset();
    if (Status ignored = window->set_ignore_cursor_events(true); !ignored) {
        return make_error(ignored.error());
    }
    if (Status placed = apply_placement(app, window.value()); !placed) {
        return make_error(placed.error());
    }
    window->on_window_event(overlay_window_event_handler(app, window.value()));
    return window;
}

} // namespace merrowtalk::mox
