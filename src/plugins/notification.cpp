#include "plugins/notification.hpp"

#include "context/app_context.hpp"

#include <algorithm>
#include <array>

namespace merrowtalk::plugins {
namespace {

constexpr std::string_view granted = "granted";
constexpr std::string_view denied = "denied";

struct NotificationOptions {
    std::string title;
    std::string body;
};

Result<NotificationOptions> options_of(const nlohmann::json& value, std::string_view where) {
    if (!value.is_object()) {
        return make_error("invalid args `" + std::string(where) + "`: expected an object");
    }
    NotificationOptions options;
    auto title = value.find("title");
    if (title == value.end() || !title->is_string()) {
        return make_error("invalid args `" + std::string(where) +
                          "`: the notification needs a title");
    }
    options.title = title->get<std::string>();
    if (auto body = value.find("body"); body != value.end() && !body->is_null()) {
        if (!body->is_string()) {
            return make_error("invalid args `" + std::string(where) +
                              "`: the body must be a string");
        }
        options.body = body->get<std::string>();
    }
    return options;
}

// Shows the notifications one by one on the server there is now; worker thread.
Status show_all(const shell::AppHandle& app, const std::vector<NotificationOptions>& list) {
    auto capabilities = app.notification_capabilities();
    if (!capabilities) {
        return make_error(capabilities.error());
    }
    const bool markup =
        std::find(capabilities->begin(), capabilities->end(), "body-markup") != capabilities->end();
    for (const auto& options : list) {
        shell::NotificationContent content;
        content.app_name = app.context().config.product_name;
        content.summary = notification_text(options.title, true);
        content.body = notification_text(options.body, false);
        if (markup) {
            content.body = escape_markup(content.body);
        }
        if (Status shown = app.show_notification(content); !shown) {
            return shown;
        }
    }
    return {};
}

void answer(const shell::Responder& responder, const Status& status) {
    if (status) {
        responder.resolve(nlohmann::json(nullptr));
    } else {
        responder.reject(status.error());
    }
}

// Runs `work` on a worker: the server may take its time to answer.
template <class Work>
void on_worker(const shell::AppHandle& app, const shell::Responder& responder, Work work) {
    app.async_runtime().spawn([weak = app.downgrade(), responder, work = std::move(work)] {
        auto live = weak.lock();
        if (!live) {
            responder.reject("the application is shutting down");
            return;
        }
        work(*live, responder);
    });
}

} // namespace

std::string notification_text(std::string_view text, bool one_line) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\t' || byte == '\r') {
            if (one_line) {
                out.push_back(' ');
            } else if (byte != '\r') {
                out.push_back(static_cast<char>(byte));
            }
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            continue;
        }
        // C1 controls, U+0080 to U+009F, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
        if (byte == 0xc2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

bool NotificationPlugin::invoke(const shell::AppHandle& app, shell::Invoke& invoke) {
    const std::string& command = invoke.command;
    const auto& responder = invoke.responder;
    const auto& args = invoke.args;

    if (command == "notify" || command == "show") {
        auto options = args.find("options");
        auto parsed = options == args.end() ? Result<NotificationOptions>(make_error(
                                                  "invalid args `options`: expected an object"))
                                            : options_of(*options, "options");
        if (!parsed) {
            responder.reject(parsed.error());
            return true;
        }
        on_worker(app, responder,
                  [list = std::vector<NotificationOptions>{std::move(parsed.value())}](
                      const shell::AppHandle& live, const shell::Responder& r) {
                      answer(r, show_all(live, list));
                  });
        return true;
    }
    if (command == "batch") {
        auto notifications = args.find("notifications");
        if (notifications == args.end() || !notifications->is_array()) {
            responder.reject("invalid args `notifications`: expected an array");
            return true;
        }
        std::vector<NotificationOptions> list;
        for (const auto& item : *notifications) {
            auto parsed = options_of(item, "notifications");
            if (!parsed) {
                responder.reject(parsed.error());
                return true;
            }
            list.push_back(std::move(parsed.value()));
        }
        on_worker(
            app, responder,
            [list = std::move(list)](const shell::AppHandle& live, const shell::Responder& r) {
                answer(r, show_all(live, list));
            });
        return true;
    }
    if (command == "is_permission_granted") {
        on_worker(app, responder, [](const shell::AppHandle& live, const shell::Responder& r) {
            r.resolve(nlohmann::json(live.notification_capabilities().ok()));
        });
        return true;
    }
    if (command == "request_permission" || command == "permission_state" ||
        command == "check_permissions") {
        on_worker(app, responder, [](const shell::AppHandle& live, const shell::Responder& r) {
            r.resolve(nlohmann::json(live.notification_capabilities() ? granted : denied));
        });
        return true;
    }
    static constexpr std::array<std::string_view, 3> empty_lists = {"get_pending", "get_active",
                                                                    "list_channels"};
    if (std::find(empty_lists.begin(), empty_lists.end(), command) != empty_lists.end()) {
        responder.resolve(nlohmann::json::array());
        return true;
    }
    static constexpr std::array<std::string_view, 6> no_ops = {
        "cancel",         "remove_active",         "create_channel",
        "delete_channel", "register_action_types", "register_listener"};
    if (std::find(no_ops.begin(), no_ops.end(), command) != no_ops.end()) {
        responder.resolve(nlohmann::json(nullptr));
        return true;
    }
    return false;
}

} // namespace merrowtalk::plugins
