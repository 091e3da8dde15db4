#include "shell/gtk/page_bridge.hpp"

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/console_script.hpp"

#include <cstdio>
#include <libsoup/soup.h>
#include <memory>
#include <string>
#include <string_view>

namespace merrowtalk::shell::gtk {
namespace {

// Where a web view keeps the handler of its pages' calls.
constexpr const char* page_calls_key = "merrowtalk-page-calls";

void finish_ipc(WebKitURISchemeRequest* request, const std::string& origin, bool ok,
                std::string text) {
    // The stream takes the answer's text over rather than a copy of it.
    const auto size = text.size();
    auto owned = std::make_unique<std::string>(std::move(text));
    const char* data = owned->data();
    GBytes* bytes = g_bytes_new_with_free_func(
        data, size,
        [](gpointer held) {
            std::unique_ptr<std::string> dropped(static_cast<std::string*>(held));
        },
        owned.release());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> owned_response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    WebKitURISchemeResponse* response = owned_response.get();
    webkit_uri_scheme_response_set_status(response, ok ? 200 : 400, nullptr);
    webkit_uri_scheme_response_set_content_type(response, ok ? "application/json"
                                                             : "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer /*data*/) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
    const auto* routed = web_view ? static_cast<const PageCallHandler*>(
                                        g_object_get_data(G_OBJECT(web_view), page_calls_key))
                                  : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!routed || !*routed || !method || std::string_view(method) != "POST") {
        finish_ipc(request, origin, false, "invalid request");
        return;
    }
    // A copy: the call may end the window, and the web view's handler with it.
    PageCallHandler handler = *routed;
    const char* path = webkit_uri_scheme_request_get_path(request);
    GCharPtr command(path ? g_uri_unescape_string(path[0] == '/' ? path + 1 : path, nullptr)
                          : nullptr);
    std::string body;
    if (GObjectPtr<GInputStream> stream{webkit_uri_scheme_request_get_http_body(request)}) {
        // The body is already in memory; the shell refuses anything near this size anyway.
        char buffer[16384];
        gssize n = 0;
        while ((n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr)) >
               0) {
            body.append(buffer, static_cast<std::size_t>(n));
            if (body.size() > (64u << 20)) {
                break;
            }
        }
    }
    if (!command) {
        finish_ipc(request, origin, false, "invalid request: malformed command name");
        return;
    }
    // The request stays alive until the shell answers it, perhaps from a worker's task later.
    std::shared_ptr<WebKitURISchemeRequest> pending(ref_object(request));
    handler(command.get(), std::move(body), origin, [pending, origin](bool ok, std::string text) {
        finish_ipc(pending.get(), origin, ok, std::move(text));
    });
}

// A page's console line on standard output, with one write, control characters escaped so that a
// page cannot drive the terminal.
void on_console_line(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    if (!text) {
        return;
    }
    std::string line;
    for (const char* c = text.get(); *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '\n') {
            line += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line += escaped;
        } else {
            line += *c;
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

PageBridge::PageBridge()
    : context_(webkit_web_context_new()),
      script_(webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr)) {
    // The handler finds the calling window through the request's web view, so the context may
    // outlive the bridge without a dangling pointer.
    webkit_web_context_register_uri_scheme(context_.get(), "ipc", &on_ipc_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
#ifdef MERROWTALK_PAGE_CONSOLE
    console_script_.reset(
        webkit_user_script_new(console_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
#endif
}

PageBridge::~PageBridge() = default;

GObjectPtr<WebKitUserContentManager> PageBridge::new_content_manager() const {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_add_script(content.get(), script_.get());
    if (console_script_) {
        const std::string signal = std::string("script-message-received::") + console_channel;
        g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_console_line), nullptr);
        webkit_user_content_manager_register_script_message_handler(content.get(), console_channel);
        webkit_user_content_manager_add_script(content.get(), console_script_.get());
    }
    return content;
}

void route_page_calls(WebKitWebView* web_view, PageCallHandler handler) {
    g_object_set_data_full(
        G_OBJECT(web_view), page_calls_key,
        std::make_unique<PageCallHandler>(std::move(handler)).release(), [](gpointer data) {
            std::unique_ptr<PageCallHandler> dropped(static_cast<PageCallHandler*>(data));
        });
}

void stop_page_calls(WebKitWebView* web_view) {
    g_object_set_data(G_OBJECT(web_view), page_calls_key, nullptr);
}

void deliver_page_event(WebKitWebView* web_view, const std::string& event,
                        const std::string& payload_json) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
    GVariant* arguments = g_variant_dict_end(&dict);
    static constexpr const char* body = "if (typeof window.__merrowtalk_deliver === 'function') "
                                        "window.__merrowtalk_deliver(event, payload);";
    webkit_web_view_call_async_javascript_function(web_view, body, -1, arguments, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

} // namespace merrowtalk::shell::gtk
