/*
 * Answers a page's notification commands by turning JSON arguments into requests, handing them to
 * a queue and replying through the call's responder. A showing command is parsed in full before
 * the queue sees it, and its reply may come after `invoke` has returned. Permission questions
 * become capability questions to the same queue, while commands the desktop has no use for are
 * answered on the spot. The queue calls the text helpers here when it builds what the server
 * receives.
 */
#include "plugins/notification.hpp"

#include "context/app_context.hpp"

#include <algorithm>
#include <array>

namespace merrowtalk::plugins {
namespace {

constexpr std::string_view granted = "granted";
constexpr std::string_view denied = "denied";

// `where` only names the argument in the error text, so all elements of a batch report the same
// name. A missing or null body leaves `request.body` empty; an empty title string passes.
Result<NotificationRequest> request_of(const nlohmann::json& value, std::string_view where) {
    if (!value.is_object()) {
        return make_error("invalid args `" + std::string(where) + "`: expected an object");
    }
    NotificationRequest request;
    auto title = value.find("title");
    if (title == value.end() || !title->is_string()) {
        return make_error("invalid args `" + std::string(where) +
                          "`: the notification needs a title");
    }
    request.title = title->get<std::string>();
    if (auto body = value.find("body"); body != value.end() && !body->is_null()) {
        if (!body->is_string()) {
            return make_error("invalid args `" + std::string(where) +
                              "`: the body must be a string");
        }
        request.body = body->get<std::string>();
    }
    return request;
}

// The responder is captured by value because the queue may call back after `invoke` has returned.
NotificationQueue::Done answer_with(const shell::Responder& responder) {
    return [responder](const Status& status) {
        if (status) {
            responder.resolve(nlohmann::json(nullptr));
        } else {
            responder.reject(status.error());
        }
    };
}

} // namespace

std::string notification_text(std::string_view text, bool one_line) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where `char` is signed, a byte such as 0xC3 would be negative, and `byte < 0x20` would
        // drop it.
        const auto byte = static_cast<unsigned char>(text[i]);
        // Each byte counts by itself: "a\r\nb" becomes "a", two spaces, "b" on one line, and
        // "a\nb" in a body.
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
            // Skips the second byte too: 0xC2 0x85 goes whole, while 0xC2 0xA0, a no-break space,
            // is out of the range and is copied.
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
    // One pass over the input, so entities just written are not escaped again, and a page's own
    // "&lt;" comes out as "&amp;lt;".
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

Status NotificationPlugin::start(const shell::AppHandle& app) {
    // Must be owned by a shared_ptr, since the queue calls `weak_from_this` for its callbacks. The
    // weak application handle keeps the queue from holding the application alive.
    queue_ = std::make_shared<NotificationQueue>(app.downgrade(), limits_);
    return {};
}

bool NotificationPlugin::invoke(const shell::AppHandle& /*app*/, shell::Invoke& invoke) {
    const std::string& command = invoke.command;
    const auto& responder = invoke.responder;
    const auto& args = invoke.args;
    const bool shows = command == "notify" || command == "show" || command == "batch";
    const bool asks = command == "is_permission_granted" || command == "request_permission" ||
                      command == "permission_state" || command == "check_permissions";
    // `queue_` is null before `start` and after `stop`. The command is still this plug-in's, hence
    // true with a rejection.
    if ((shows || asks) && !queue_) {
        responder.reject("the notification plug-in is not running");
        return true;
    }

    if (command == "notify" || command == "show") {
        auto options = args.find("options");
        auto parsed = options == args.end() ? Result<NotificationRequest>(make_error(
                                                  "invalid args `options`: expected an object"))
                                            : request_of(*options, "options");
        if (!parsed) {
            responder.reject(parsed.error());
            return true;
        }
        queue_->show({std::move(parsed.value())}, answer_with(responder));
        return true;
    }
    if (command == "batch") {
        auto notifications = args.find("notifications");
        if (notifications == args.end() || !notifications->is_array()) {
            responder.reject("invalid args `notifications`: expected an array");
            return true;
        }
        std::vector<NotificationRequest> list;
        // Nothing is queued until the whole array has parsed, so a fault in the third of three
        // shows none of them. An empty array resolves with null at once.
        for (const auto& item : *notifications) {
            auto parsed = request_of(item, "notifications");
            if (!parsed) {
                responder.reject(parsed.error());
                return true;
            }
            list.push_back(std::move(parsed.value()));
        }
        queue_->show(std::move(list), answer_with(responder));
        return true;
    }
    if (command == "is_permission_granted") {
        // Answers a JSON boolean, where the other permission commands answer a word. A failed
        // query counts as an answer here, not as a rejection.
        queue_->capabilities([responder](const Result<std::vector<std::string>>& capabilities) {
            responder.resolve(nlohmann::json(capabilities.ok()));
        });
        return true;
    }
    if (asks) {
        queue_->capabilities([responder](const Result<std::vector<std::string>>& capabilities) {
            responder.resolve(nlohmann::json(capabilities ? granted : denied));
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
    // The responder has not been used on this path, so the caller can still answer.
    return false;
}

} // namespace merrowtalk::plugins
