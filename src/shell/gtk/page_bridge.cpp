#include "shell/gtk/page_bridge.hpp"

#include "shell/gtk/bridge_protocol.hpp"
#include "support/log.hpp"

#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace merrowtalk::shell::gtk {
namespace {

// Where a web view keeps the handler of its pages' calls.
constexpr const char* page_calls_key = "merrowtalk-page-calls";
constexpr const char* page_calls_connected_key = "merrowtalk-page-calls-connected";
// Shared, so that a call holds the handler without copying it.
using SharedHandler = std::shared_ptr<const PageCallHandler>;

// A text as the bytes of a message, with a closing NUL byte, handed over rather than copied.
GVariant* text_bytes(std::string text) {
    auto owned = std::make_unique<std::string>(std::move(text));
    const char* data = owned->c_str();
    const std::size_t size = owned->size() + 1;
    return g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, data, size, TRUE,
        [](gpointer held) {
            std::unique_ptr<std::string> dropped(static_cast<std::string*>(held));
        },
        owned.release());
}

// The program's answer to one call.
void send_answer(WebKitUserMessage* call, bool ok, std::string text) {
    // Both the parameters and the message are floating: the reply takes them.
    webkit_user_message_send_reply(
        call, webkit_user_message_new(answer_message,
                                      g_variant_new("(b@ay)", ok, text_bytes(std::move(text)))));
}

std::string bytes_text(GVariant* parameters, std::size_t index) {
    GVariantPtr child(g_variant_get_child_value(parameters, index));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(child.get(), &size, 1));
    return data ? std::string(data, size) : std::string();
}

// A page's call, as the web process module sends it. The origin in it is what the engine reported
// for the calling frame, never a word of the page.
gboolean on_user_message(WebKitWebView* web_view, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), call_message) != 0) {
        return FALSE;
    }
    const auto* routed =
        static_cast<const SharedHandler*>(g_object_get_data(G_OBJECT(web_view), page_calls_key));
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!routed || !*routed || !**routed || !parameters ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(call_signature))) {
        send_answer(message, false, "invalid request");
        return TRUE;
    }
    // Held for the call: the call may end the window, and the web view's handler with it.
    const SharedHandler handler = *routed;
    std::string command = bytes_text(parameters, 0);
    std::string body = bytes_text(parameters, 1);
    GVariantPtr origin(g_variant_get_child_value(parameters, 2));
    // The message stays alive until the shell answers it, perhaps from a worker's task later.
    std::shared_ptr<WebKitUserMessage> pending(ref_object(message));
    (*handler)(
        std::move(command), std::move(body), g_variant_get_string(origin.get(), nullptr),
        [pending](bool ok, std::string text) { send_answer(pending.get(), ok, std::move(text)); });
    return TRUE;
}

// Whether `path` is what it should be (a folder or a regular file, never a link) and no one but
// its owner, who is this user or root, can write it.
Status check_private(const std::string& path, bool folder) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return make_error(path + " is missing");
    }
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        return make_error(path + (folder ? " is not a folder" : " is not a regular file"));
    }
    if ((info.st_uid != 0 && info.st_uid != ::geteuid()) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return make_error(path + " may be written by another user");
    }
    return {};
}

// The folder of the web process module, beside the program: it must hold the module, and every
// module in it (the web process loads them all) must be safe from other users.
Result<std::string> bridge_module_folder() {
    GCharPtr program(g_file_read_link("/proc/self/exe", nullptr));
    if (!program) {
        return make_error("cannot find the program's own file");
    }
    GCharPtr program_dir(g_path_get_dirname(program.get()));
    std::string dir = std::string(program_dir.get()) + "/" + bridge_module_dir;
    for (const auto& [path, folder] :
         {std::pair{std::string(program_dir.get()), true}, std::pair{dir, true},
          std::pair{dir + "/" + bridge_module_file, false}}) {
        if (Status s = check_private(path, folder); !s) {
            return make_error(s.error());
        }
    }
    GDir* listing = g_dir_open(dir.c_str(), 0, nullptr);
    if (!listing) {
        return make_error("cannot read " + dir);
    }
    Status entries;
    while (const char* name = g_dir_read_name(listing)) {
        if (entries = check_private(dir + "/" + name, false); !entries) {
            break;
        }
    }
    g_dir_close(listing);
    if (!entries) {
        return make_error(entries.error());
    }
    return dir;
}

} // namespace

PageBridge::PageBridge() : context_(webkit_web_context_new()) {
    // Set before any web view exists, so that every web process loads the module.
    auto folder = bridge_module_folder();
    if (folder) {
        webkit_web_context_set_web_extensions_directory(context_.get(), folder->c_str());
    } else {
        missing_ = folder.error();
        support::log_line(support::LogTopic::shell,
                          "the page bridge's web process module cannot be used: {}", *missing_);
    }
}

Status PageBridge::usable() const {
    if (missing_) {
        return make_error("the page bridge's web process module cannot be used: " + *missing_);
    }
    return {};
}

PageBridge::~PageBridge() = default;

void route_page_calls(WebKitWebView* web_view, PageCallHandler handler) {
    if (!g_object_get_data(G_OBJECT(web_view), page_calls_connected_key)) {
        g_signal_connect(web_view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
        g_object_set_data(G_OBJECT(web_view), page_calls_connected_key, GINT_TO_POINTER(1));
    }
    g_object_set_data_full(
        G_OBJECT(web_view), page_calls_key,
        std::make_unique<SharedHandler>(std::make_shared<const PageCallHandler>(std::move(handler)))
            .release(),
        [](gpointer data) {
            std::unique_ptr<SharedHandler> dropped(static_cast<SharedHandler*>(data));
        });
}

void stop_page_calls(WebKitWebView* web_view) {
    g_object_set_data(G_OBJECT(web_view), page_calls_key, nullptr);
}

void deliver_page_event(WebKitWebView* web_view, const std::string& event,
                        const std::string& payload_json) {
    // Event names are the program's own or a page's, which came as JSON and so as UTF-8.
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
        return;
    }
    // The message is floating: sending takes it. No reply is asked for.
    webkit_web_view_send_message_to_page(
        web_view,
        webkit_user_message_new(event_message,
                                g_variant_new("(s@ay)", event.c_str(), text_bytes(payload_json))),
        nullptr, nullptr, nullptr);
}

} // namespace merrowtalk::shell::gtk
