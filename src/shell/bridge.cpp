// Page calls: parse, check against the access-control authority, route.
#include "context/access_authority.hpp"
#include "context/app_context.hpp"
#include "shell/app_core.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace merrowtalk::shell {
namespace {

// 32 shifted left by 20 is 33,554,432 bytes; a body of exactly that size still passes.
constexpr std::size_t max_body_bytes = 32u << 20;
constexpr std::size_t max_command_bytes = 256;
// The 128th nested bracket is accepted and the 129th refused. This also bounds the recursion when
// a payload is written back to text with `dump`.
constexpr int max_depth = 128;

constexpr std::string_view plugin_prefix = "plugin:";

// The groups whose commands the shell itself answers; "__channel__" reads channel data, which
// this shell does not have.
constexpr std::string_view builtin_groups[] = {"app",    "event",      "image", "menu",
                                               "path",   "resources",  "tray",  "webview",
                                               "window", "__channel__"};

// One pass over the text: no nesting deeper than `limit`, and no NUL byte (the reader would stop
// at one and ignore the rest; no JSON text holds one).
enum class BodyShape { fits, too_deep, has_nul };

// Counts brackets outside strings and nothing more: it does not check that they match in kind or
// number, which is left to the reader. With a limit of 2, "[[[" is too deep at its third bracket,
// while the text "[\"[[[\"]" reaches only depth 1.
BodyShape body_shape(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\0') {
            return BodyShape::has_nul;
        }
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so that an escaped quote does not end the
                // string. The NUL test is repeated because this character never reaches the one at
                // the top of the loop. A backslash at the very end just ends the scan.
                if (++i < text.size() && text[i] == '\0') {
                    return BodyShape::has_nul;
                }
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return BodyShape::too_deep;
            }
        } else if (c == ']' || c == '}') {
            // A stray closing bracket can take the depth below zero. Such text may pass here, but
            // the reader rejects it at that bracket.
            --depth;
        }
    }
    return BodyShape::fits;
}

// Accepts printable ASCII without the space, 0x21 to 0x7e. Bytes from 0x80 up fail whether `char`
// is signed (below the range) or unsigned (above it).
bool valid_command(std::string_view command) {
    return !command.empty() && command.size() <= max_command_bytes &&
           std::all_of(command.begin(), command.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// The pointer leads into `args` and is valid only while that value lives unchanged. A missing key
// and a value of another type both give null.
const std::string* string_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A call's arguments as a JSON object, or why the text is not one. Checked for size, depth and
// NUL bytes before the reader sees it.
Result<nlohmann::json> parse_arguments(const std::string& body) {
    if (body.size() > max_body_bytes) {
        return make_error("invalid request: the arguments are too large");
    }
    switch (body_shape(body, max_depth)) {
    case BodyShape::too_deep:
        return make_error("invalid request: the arguments are nested too deeply");
    case BodyShape::has_nul:
        return make_error("invalid request: the arguments are not JSON");
    case BodyShape::fits:
        break;
    }
    // An empty body counts as a call without arguments. The final `false` turns off exceptions, so
    // bad text comes back as a discarded value, tested next.
    nlohmann::json args =
        body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
    if (args.is_discarded()) {
        return make_error("invalid request: the arguments are not JSON");
    }
    // Texts such as `[1]` or `null` are valid JSON but are refused, since arguments are looked up
    // by key.
    if (!args.is_object()) {
        return make_error("invalid request: the arguments must be a JSON object");
    }
    return args;
}

} // namespace

// Each step that fails rejects the call and returns, so the page gets an answer. The name is
// checked first, so that the authority and the error texts that quote the command see only short,
// printable names.
void AppCore::handle_ipc(const std::shared_ptr<NativeWindow>& native, std::string command,
                         const std::string& body, std::string origin,
                         std::function<void(bool, std::string)> respond) {
    const Responder responder = page_responder(std::move(respond));
    if (!valid_command(command)) {
        responder.reject("invalid request: malformed command name");
        return;
    }
    // The access check comes first, so a refused call costs no parse of its arguments.
    auto scope = admit(command, native->label(), std::move(origin));
    if (!scope) {
        responder.reject(scope.error());
        return;
    }
    auto args = parse_arguments(body);
    if (!args) {
        responder.reject(args.error());
        return;
    }
    route(native, std::move(command), std::move(args).value(), std::move(scope).value(), responder);
}

Responder AppCore::page_responder(std::function<void(bool, std::string)> respond) {
    // A handler may keep the responder long after the call, so it holds the core weakly; once the
    // core is gone, a late answer is dropped. The page's completion belongs to the main thread, so
    // answers from other threads are posted there.
    return Responder(
        [weak = weak_from_this(), respond = std::move(respond)](bool ok, std::string text) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Most answers come on the main thread, within the call: handed over as they are.
            if (self->on_main_thread()) {
                respond(ok, std::move(text));
                return;
            }
            (void)self->backend_->post(
                [respond, ok, text = std::move(text)]() mutable { respond(ok, std::move(text)); });
        });
}

// There are three outcomes: an error when the call is refused, an empty optional when it is
// admitted without a scope, and a value when it is admitted with one.
Result<std::optional<context::CommandScope>>
AppCore::admit(const std::string& command, const std::string& label, std::string origin) {
    // The origin is the engine's word for the calling frame, never anything the page wrote.
    const auto& authority = context_->authority;
    // Without an authority every command is refused.
    if (!authority) {
        return make_error("Command " + command + " not allowed by ACL");
    }
    // Successive calls mostly come from the same origin, so the last classification is kept and
    // redone only when the text changes. Classifying must come before the move, which empties
    // `origin`.
    if (!last_origin_ || last_origin_text_ != origin) {
        last_origin_ = context::classify_origin(origin);
        last_origin_text_ = std::move(origin);
    }
    auto admitted = authority->resolve_grants(command, label, label, *last_origin_);
    if (!admitted) {
        return make_error(admitted.error());
    }
    // The call carries the values of the scopes that its admitting grants name.
    std::optional<context::CommandScope> scope;
    // One grant naming a scope is enough to build it from the whole admitted set.
    if (std::any_of(admitted->begin(), admitted->end(), [](const context::CommandGrant* grant) {
            return grant->scope_id.has_value();
        })) {
        scope = authority->scope_for(*admitted);
    }
    return scope;
}

void AppCore::route(const std::shared_ptr<NativeWindow>& native, std::string command,
                    nlohmann::json args, std::optional<context::CommandScope> scope,
                    const Responder& responder) {
    const std::string& label = native->label();
    // Commands without the prefix go to the application's own handler, and the rest are split into
    // a plugin and its command.
    if (!command.starts_with(plugin_prefix)) {
        if (!invoke_handler) {
            responder.reject("command " + command + " not found");
            return;
        }
        Invoke invoke{Window(shared_from_this(), native),
                      label,
                      std::move(command),
                      std::move(args),
                      responder,
                      std::move(scope)};
        // An exception from the handler becomes a rejection, so the page is answered and nothing
        // is thrown back into the backend that reported the call.
        try {
            invoke_handler(AppHandle(shared_from_this()), std::move(invoke));
        } catch (const std::exception& e) {
            responder.reject(std::string("command failed: ") + e.what());
        } catch (...) {
            responder.reject("command failed");
        }
        return;
    }

    std::string_view rest = std::string_view(command).substr(plugin_prefix.size());
    auto bar = rest.find('|');
    // "plugin:event|listen" leaves "event|listen", with the bar at 5. Refused are "plugin:event"
    // (no bar), "plugin:|listen" (bar at 0) and "plugin:event|" (nothing after it). Only the first
    // bar splits, so "plugin:a|b|c" means command "b|c" of plugin "a".
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
        responder.reject("invalid request: malformed command name");
        return;
    }
    std::string plugin_name(rest.substr(0, bar));
    std::string plugin_command(rest.substr(bar + 1));

    if (plugin_name == "event") {
        route_event_command(label, plugin_command, args, responder);
        return;
    }
    if (plugin_name == "app") {
        route_app_command(plugin_command, responder);
        return;
    }
    if (plugin_name == "window") {
        route_window_command(Window(shared_from_this(), native), plugin_command, args, responder);
        return;
    }
    // This stands before the plugin search, so the built-in names are reserved: a plugin
    // registered as "tray" would never be called.
    if (std::find(std::begin(builtin_groups), std::end(builtin_groups), plugin_name) !=
        std::end(builtin_groups)) {
        responder.reject("command " + command + " is not supported by this shell");
        return;
    }
    // The first plugin with the name decides the call, whether or not it knows the command; a
    // later one of the same name is not asked.
    for (const auto& plugin : plugins) {
        if (plugin->name() != plugin_name) {
            continue;
        }
        Invoke invoke{Window(shared_from_this(), native),
                      label,
                      plugin_command,
                      std::move(args),
                      responder,
                      std::move(scope)};
        try {
            // False means that the plugin does not know the command. After true, the answer is the
            // plugin's to give through the responder.
            if (!plugin->invoke(AppHandle(shared_from_this()), invoke)) {
                responder.reject(
                    fmt::format("command {} not found in plugin {}", plugin_command, plugin_name));
            }
        } catch (const std::exception& e) {
            responder.reject(std::string("command failed: ") + e.what());
        } catch (...) {
            responder.reject("command failed");
        }
        return;
    }
    responder.reject("plugin " + plugin_name + " not found");
}

void AppCore::route_event_command(const std::string& label, const std::string& command,
                                  const nlohmann::json& args, const Responder& responder) {
    // The event name is required before the command is looked at, so even an unsupported command
    // gets the `event` error when the name is missing or malformed.
    const std::string* event = string_arg(args, "event");
    if (!event || !valid_event_name(*event)) {
        responder.reject("invalid args `event` for command `" + command +
                         "`: expected a valid event name");
        return;
    }
    // A missing payload is sent as JSON null. The lambda refers to `args` and is used only within
    // this call.
    auto payload_of = [&args] {
        auto it = args.find("payload");
        return it == args.end() ? std::string("null") : it->dump();
    };
    if (command == "listen") {
        // One counter serves all windows and events, so an id is not shared between two listeners.
        // The page gets it back and names it in `unlisten`.
        std::uint64_t id = next_listener_id_++;
        listeners_[label][*event].insert(id);
        responder.resolve(nlohmann::json(id));
    } else if (command == "unlisten") {
        auto it = args.find("eventId");
        // 7 is accepted; -7, 7.5 and "7" are not.
        if (it == args.end() || !it->is_number_unsigned()) {
            responder.reject(
                "invalid args `eventId` for command `unlisten`: expected an unsigned integer");
            return;
        }
        // Only the calling window's own listeners are searched, so a page cannot remove those of
        // another label. Using `find` avoids creating empty entries, and an unknown id still
        // resolves, which makes a repeated `unlisten` harmless.
        auto by_label = listeners_.find(label);
        if (by_label != listeners_.end()) {
            auto by_event = by_label->second.find(*event);
            if (by_event != by_label->second.end()) {
                by_event->second.erase(it->get<std::uint64_t>());
            }
        }
        responder.resolve(nlohmann::json(nullptr));
    } else if (command == "emit") {
        (void)emit_all(*event, payload_of());
        // The result of the delivery is discarded, so resolving does not tell the page that a
        // listener got the event.
        responder.resolve(nlohmann::json(nullptr));
    } else if (command == "emit_to") {
        auto target = args.find("target");
        const std::string* target_label = nullptr;
        // The target may be a plain label, as in "main", or an object with one, as in {"label":
        // "main"}. Either way the pointer leads into `args`.
        if (target != args.end() && target->is_string()) {
            target_label = target->get_ptr<const std::string*>();
        } else if (target != args.end() && target->is_object()) {
            target_label = string_arg(*target, "label");
        }
        if (!target_label) {
            responder.reject(
                "invalid args `target` for command `emit_to`: expected a window label");
            return;
        }
        (void)emit_to(*target_label, *event, payload_of());
        responder.resolve(nlohmann::json(nullptr));
    } else {
        responder.reject("command plugin:event|" + command + " is not supported by this shell");
    }
}

} // namespace merrowtalk::shell
