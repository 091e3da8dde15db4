// The built-in "app" and "window" groups: what a page needs of its application and of its own
// window. Everything else of those groups is answered as unsupported.
#include "context/app_context.hpp"
#include "shell/app_core.hpp"

namespace merrowtalk::shell {
namespace {

// The group and command are put back into the plugin form, so "window" and "center" give "command
// plugin:window|center is not supported by this shell".
std::string unsupported(std::string_view group, const std::string& command) {
    return "command plugin:" + std::string(group) + "|" + command +
           " is not supported by this shell";
}

// Coordinates stay in physical pixels and may be negative; the page gets no scale factor with
// them.
nlohmann::json position_json(const PhysicalPosition& p) {
    return {{"x", p.x}, {"y", p.y}};
}

nlohmann::json size_json(const PhysicalSize& s) {
    return {{"width", s.width}, {"height", s.height}};
}

// Answers a window operation's status as null or its error.
void answer(const Responder& responder, const Status& status) {
    // A successful operation has no value to report, so null is what tells the page it is done.
    if (status) {
        responder.resolve(nlohmann::json(nullptr));
    } else {
        responder.reject(status.error());
    }
}

// For queries that yield a value: convert runs only on success, so value() is never read from a
// failed result, and a failure reaches the page as its error.
template <class T, class Convert>
void answer(const Responder& responder, const Result<T>& result, Convert convert) {
    if (result) {
        responder.resolve(convert(result.value()));
    } else {
        responder.reject(result.error());
    }
}

} // namespace

// Answers come straight from the configuration in the context, so context_ must be set before a
// page's call is routed here. Each branch answers the responder once.
void AppCore::route_app_command(const std::string& command, const Responder& responder) {
    const auto& config = context_->config;
    if (command == "name") {
        responder.resolve(nlohmann::json(config.product_name));
    } else if (command == "version") {
        responder.resolve(nlohmann::json(config.version));
    } else if (command == "identifier") {
        responder.resolve(nlohmann::json(config.identifier));
    } else {
        responder.reject(unsupported("app", command));
    }
}

void AppCore::route_window_command(const Window& window, const std::string& command,
                                   const nlohmann::json& args, const Responder& responder) {
    // A page acts on its own window only; naming another one is an error, not a redirection.
    if (auto named = args.find("label"); named != args.end() && !named->is_null()) {
        // The type test must come first: get_ref throws on a value that is not a string. With it,
        // a label such as 5 is rejected like a foreign name, while a missing or null label means
        // the page's own window.
        if (!named->is_string() || named->get_ref<const std::string&>() != window.label()) {
            responder.reject("a page can only act on its own window");
            return;
        }
    }
    // Wraps the flag explicitly, so that is_visible and is_maximized can share the converting
    // answer with the titles, positions and sizes.
    auto as_bool = [](bool value) { return nlohmann::json(value); };
    if (command == "show") {
        answer(responder, window.show());
    } else if (command == "hide") {
        answer(responder, window.hide());
    } else if (command == "minimize") {
        answer(responder, window.minimize());
    } else if (command == "maximize") {
        answer(responder, window.maximize());
    } else if (command == "unmaximize") {
        answer(responder, window.unmaximize());
    } else if (command == "set_focus") {
        answer(responder, window.focus());
    } else if (command == "close") {
        answer(responder, window.close());
    } else if (command == "is_visible") {
        answer(responder, window.is_visible(), as_bool);
    } else if (command == "is_maximized") {
        answer(responder, window.is_maximized(), as_bool);
    } else if (command == "title") {
        answer(responder, window.title(),
               [](const std::string& title) { return nlohmann::json(title); });
    } else if (command == "inner_position") {
        answer(responder, window.inner_position(), position_json);
    } else if (command == "outer_position") {
        answer(responder, window.outer_position(), position_json);
    } else if (command == "inner_size") {
        answer(responder, window.inner_size(), size_json);
    } else if (command == "outer_size") {
        answer(responder, window.outer_size(), size_json);
    } else {
        // Command names are matched exactly, case included, so "Show" ends here too. A new window
        // command needs its own branch above, or the page gets this rejection.
        responder.reject(unsupported("window", command));
    }
}

} // namespace merrowtalk::shell
