/*
 * Assembles the running program inside the set-up hook: overlay engine, update service, main
 * window, tray and event handlers. Two shared flags tie the parts together: quitting comes in with
 * the capture, and tray_available is created here and turned true once the tray exists. A failed
 * update service or main window aborts set-up with an error, while a failed tray is logged and the
 * program goes on without it. Stored callbacks hold weak app handles and do nothing once the app
 * is gone. The window builder and its handler serve both the first window and later replacements.
 */
#include "app/setup.hpp"

#include "app/handlers.hpp"
#include "app/tray_state.hpp"
#include "context/app_context.hpp"
#include "context/window_labels.hpp"
#include "desktop_updates/create_update_service.hpp"
#include "mox_overlay/engine.hpp"
#include "mox_overlay/lifecycle.hpp"
#include "mox_overlay/position_file.hpp"
#include "plugins/opener.hpp"
#include "shell/notice_page.hpp"
#include "support/log.hpp"

namespace merrowtalk::app {

// Does nothing when no Opener state is registered, and drops the result of open_external, so a
// failed opening is silent to the caller.
void open_new_window_externally(const shell::AppHandle& app, const std::string& url) {
    if (auto opener = app.try_state<plugins::Opener>()) {
        (void)opener->open_external(app, url);
    }
}

std::string port_taken_notice(std::uint16_t port) {
    const std::string number = std::to_string(port);
    return shell::notice_page(
        "Чат не открылся",
        "<p>Порт " + number +
            R"( занят другой программой. Merrowtalk показывает чат только со своего адреса
http://localhost:)" +
            number +
            R"(, а сейчас на нём отвечает не он.</p>
<p>Закройте программу, которая заняла порт, и запустите Merrowtalk снова. Выйти из Merrowtalk
можно пунктом «Выход» в меню его значка в трее, а если значка нет — закрыв это окно.</p>
)");
}

// Each step returns early with its own text, and the icon is checked first, so a missing icon
// fails before a tray is requested.
Status build_tray(const shell::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& quitting) {
    const auto& icon = app.context().default_window_icon;
    if (!icon) {
        return make_error("window icon is unavailable");
    }
    shell::TrayAttributes attributes;
    attributes.id = app.context().config.identifier;
    attributes.tooltip = "Merrowtalk";
    attributes.icon_width = icon->width;
    attributes.icon_height = icon->height;
    attributes.icon_rgba = icon->rgba;
    // The ids are the constants that on_tray_menu_event receives as its id argument; the captions
    // are display text only.
    attributes.items = {{item_open, "Открыть"},
                        {item_mox_show, "Показать Мокса"},
                        {item_mox_reset, "Сброс положения Мокса"},
                        {item_exit, "Выход"}};
    // The app keeps the tray in its managed state. A strong handle in the callbacks could make the
    // app and its tray keep each other alive.
    auto weak = app.downgrade();
    attributes.on_menu_item = [weak, quitting](const std::string& id) {
        if (auto live = weak.lock()) {
            on_tray_menu_event(*live, id, quitting);
        }
    };
    attributes.on_icon_event = [weak](const shell::TrayIconEvent& event) {
        if (auto live = weak.lock()) {
            on_tray_icon_event(*live, event);
        }
    };
    auto tray = app.create_tray(std::move(attributes));
    if (!tray) {
        return make_error("could not create system tray: " + tray.error());
    }
    // From here the managed state owns the tray object. A refusal counts as a failed tray, so the
    // caller does not rely on an icon that nobody holds.
    if (!app.manage(std::make_shared<TrayMenuState>(std::move(tray.value())))) {
        return make_error("could not retain system tray icon");
    }
    return {};
}

namespace {

// Also called by the MainWindowMaker, so the URL check below is repeated for each replacement
// window and the notice page can appear or vanish between two builds.
Result<shell::Window> build_main_window(const shell::AppHandle& app, std::uint16_t port) {
    auto weak = app.downgrade();
    shell::WindowAttributes main;
    main.label = std::string(context::main_window_label);
    main.url = "http://localhost:" + std::to_string(port);
    main.title = "Merrowtalk";
    if (!app.allows_url(main.url)) {
        // Another program holds the port and would answer for the chat's origin: the window says
        // so from a page of its own, and the tray still lets the user quit.
        main.url.clear();
        main.local_html = port_taken_notice(port);
    }
    // Used for the notice page as well as the chat, since the handler is set after the choice
    // between them.
    main.new_window_handler = [weak](const std::string& url) {
        if (auto live = weak.lock()) {
            open_new_window_externally(*live, url);
        }
    };
    return app.create_window(std::move(main));
}

// The flags are captured as shared pointers, so the handler reads their current values at each
// event and not those from the time it was attached.
void attach_main_window_handler(const shell::AppHandle& app, const shell::Window& window,
                                const Flag& tray_available, const Flag& quitting) {
    window.on_window_event(
        [weak = app.downgrade(), tray_available, quitting](const shell::WindowEvent& event) {
            if (auto live = weak.lock()) {
                on_main_window_event(*live, event, tray_available, quitting);
            }
        });
}

} // namespace

Status setup_app(const shell::AppHandle& app, const SetupCapture& capture) {
    mox::create_engine(app, chat_window_hooks());
    mox::prepare_position_file(app);

    updates::UpdateServiceOptions options;
    options.transport = capture.update_transport;
    options.shutdown_overlay = [](const shell::AppHandle& handle) { mox::disable_overlay(handle); };
    auto service = updates::create_update_service(app, capture.quitting, std::move(options));
    if (!service) {
        return make_error(service.error());
    }

    auto window = build_main_window(app, capture.port);
    if (!window) {
        return make_error(window.error());
    }

    // Starts false so that the window handler does not count on a tray that failed to build. The
    // same object is captured by the replacement-window maker further down.
    auto tray_available = std::make_shared<std::atomic<bool>>(false);
    // A true Status means success. The variable stays in scope in the else branch, which reads the
    // error from it.
    if (Status tray = build_tray(app, capture.quitting); tray) {
        tray_available->exchange(true);
        // The tray brings the chat back even when its window was destroyed from outside.
        app.keep_running_without_windows(true);
    } else {
        support::log_line(support::LogTopic::tray,
                          "Системный трей недоступен ({}); закрытие окна завершит приложение.",
                          tray.error());
    }

    // Attached after the tray attempt, so tray_available is already settled when the handler is
    // installed.
    attach_main_window_handler(app, window.value(), tray_available, capture.quitting);
    (void)app.manage(std::make_shared<MainWindowMaker>(
        MainWindowMaker{[port = capture.port, tray_available,
                         quitting = capture.quitting](const shell::AppHandle& handle) {
            // A replacement window gets the same port and the same two flags as the first one. On
            // failure no handler is attached and the error goes back to the caller.
            auto made = build_main_window(handle, port);
            if (made) {
                attach_main_window_handler(handle, made.value(), tray_available, quitting);
            }
            return made;
        }}));

    mox::start_overlay_watchers(app);
    return {};
}

} // namespace merrowtalk::app
