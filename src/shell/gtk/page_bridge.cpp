#include "shell/gtk/page_bridge.hpp"

#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/module_folder.hpp"
#include "shell/notice_page.hpp"
#include "support/log.hpp"

#include <memory>
#include <string>
#include <utility>

namespace merrowtalk::shell::gtk {
namespace {

// Where a web view keeps the handler of its pages' calls.
constexpr const char* page_calls_key = "merrowtalk-page-calls";
constexpr const char* page_calls_connected_key = "merrowtalk-page-calls-connected";
// Set on a web view while it shows why its page cannot reach the program.
constexpr const char* bridge_notice_key = "merrowtalk-bridge-notice";
// Kept on the web context: why the last web process started got no module.
constexpr const char* module_refusal_key = "merrowtalk-module-refusal";
// Where a web process looks for modules when it must load none: no folder can be made there.
constexpr const char* no_modules_folder = "/dev/null";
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
    return guarded_or<gboolean>(TRUE, "page call", [&]() -> gboolean {
        if (g_strcmp0(webkit_user_message_get_name(message), call_message) != 0) {
            return FALSE;
        }
        const auto* routed = static_cast<const SharedHandler*>(
            g_object_get_data(G_OBJECT(web_view), page_calls_key));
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
        (*handler)(std::move(command), std::move(body), g_variant_get_string(origin.get(), nullptr),
                   [pending](bool ok, std::string text) {
                       send_answer(pending.get(), ok, std::move(text));
                   });
        return TRUE;
    });
}

// The folder of the web process module beside the program, checked now.
Result<std::string> bridge_module_folder() {
    GCharPtr program(g_file_read_link("/proc/self/exe", nullptr));
    if (!program) {
        return make_error("cannot find the program's own file");
    }
    GCharPtr program_dir(g_path_get_dirname(program.get()));
    return checked_module_folder(program_dir.get(), bridge_module_dir, bridge_module_file);
}

// Each web process is about to start: it gets the module only when the module and its folders
// pass the check now. Something put in the folder after an earlier check is never loaded
// unchecked.
void on_initialize_web_extensions(WebKitWebContext* context, gpointer) {
    guarded("web process module check", [context] {
        auto folder = bridge_module_folder();
        if (folder) {
            webkit_web_context_set_web_extensions_directory(context, folder->c_str());
            g_object_set_data(G_OBJECT(context), module_refusal_key, nullptr);
            return;
        }
        webkit_web_context_set_web_extensions_directory(context, no_modules_folder);
        g_object_set_data_full(G_OBJECT(context), module_refusal_key,
                               g_strdup(folder.error().c_str()), g_free);
        support::log_line(support::LogTopic::shell,
                          "a new engine process gets no page bridge module: {}", folder.error());
    });
}

// What a window shows when its page runs without the module, and so cannot reach the program.
std::string bridge_notice(const std::string& reason) {
    GCharPtr escaped(g_markup_escape_text(reason.c_str(), -1));
    return notice_page(
        "Чат не может связаться с программой",
        R"(<p>Модуль, через который страница обращается к Merrowtalk, не загружен: его папка не прошла
проверку.</p>
<p>Причина: <code>)" +
            std::string(escaped.get()) +
            R"(</code></p>
<p>Папка программы, папка модуля и все папки над ними должны принадлежать вам или root, и
никто другой не должен иметь права записи в них. Исправьте права и запустите Merrowtalk снова.</p>
)");
}

void on_probe_answer(GObject* source, GAsyncResult* result, gpointer data) {
    GObjectPtr<WebKitWebView> view(static_cast<WebKitWebView*>(data));
    GErrorSlot error;
    GObjectPtr<WebKitUserMessage> reply(
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    if (reply || !g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR,
                                  WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
        return;
    }
    guarded("page bridge notice", [&view] {
        const auto* refusal = static_cast<const char*>(g_object_get_data(
            G_OBJECT(webkit_web_view_get_context(view.get())), module_refusal_key));
        const std::string reason =
            refusal ? refusal : "the module did not load in the page's engine process";
        support::log_line(support::LogTopic::shell,
                          "a page runs without the page bridge's module; its window shows why: {}",
                          reason);
        g_object_set_data(G_OBJECT(view.get()), bridge_notice_key, GINT_TO_POINTER(1));
        webkit_web_view_load_html(view.get(), bridge_notice(reason).c_str(), nullptr);
    });
}

// Each page that a web view commits is asked for the module; one without it gets the notice.
void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
    guarded("page bridge probe", [&] {
        if (event != WEBKIT_LOAD_COMMITTED) {
            return;
        }
        if (g_object_get_data(G_OBJECT(web_view), bridge_notice_key)) {
            // The notice itself, or a page after it: the notice stays until the program starts
            // again.
            return;
        }
        webkit_web_view_send_message_to_page(web_view,
                                             webkit_user_message_new(probe_message, nullptr),
                                             nullptr, &on_probe_answer, g_object_ref(web_view));
    });
}

} // namespace

PageBridge::PageBridge() : context_(webkit_web_context_new()) {
    // Connected before any web view exists, so that no web process starts unchecked.
    g_signal_connect(context_.get(), "initialize-web-extensions",
                     G_CALLBACK(on_initialize_web_extensions), nullptr);
    // Without a module that passes now no window opens: its pages could not call the program.
    auto folder = bridge_module_folder();
    if (!folder) {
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
        g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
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
