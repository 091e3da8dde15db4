// The page bridge's half in the web process. When a frame's window object is made, the frame's
// origin is read from the engine and one native function bound to that origin and to that document
// is handed to the bridge script; calls go to the program as user messages of the page, in order.
// A function kept after its document left the frame (a navigation) is refused here.
#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/console_script.hpp"
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "support/log.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

namespace {

using merrowtalk::shell::gtk::answer_message;
using merrowtalk::shell::gtk::answer_signature;
using merrowtalk::shell::gtk::bridge_script;
using merrowtalk::shell::gtk::call_message;
using merrowtalk::shell::gtk::error_text;
using merrowtalk::shell::gtk::event_message;
using merrowtalk::shell::gtk::event_signature;
using merrowtalk::shell::gtk::GCharPtr;
using merrowtalk::shell::gtk::GErrorSlot;
using merrowtalk::shell::gtk::GObjectPtr;
using merrowtalk::shell::gtk::guarded;
using merrowtalk::shell::gtk::guarded_or;
using merrowtalk::shell::gtk::GVariantPtr;
using merrowtalk::shell::gtk::probe_message;
using merrowtalk::support::log_line;
using merrowtalk::support::LogTopic;
#ifdef MERROWTALK_PAGE_CONSOLE
using merrowtalk::shell::gtk::console_script;
#endif

// The document that a frame shows now: every new window object of a frame gets a new number.
constexpr const char* generation_key = "merrowtalk-bridge-generation";
guint64 last_generation = 0;

guint64 generation_of(WebKitFrame* frame) {
    auto* held = static_cast<guint64*>(g_object_get_data(G_OBJECT(frame), generation_key));
    return held ? *held : 0;
}

void set_generation(WebKitFrame* frame, guint64 generation) {
    g_object_set_data_full(G_OBJECT(frame), generation_key,
                           g_memdup2(&generation, sizeof generation), g_free);
}

// A page's main frame, as its bridge was last bound: events go to it.
constexpr const char* main_frame_key = "merrowtalk-bridge-main-frame";

void set_main_frame(WebKitWebPage* page, WebKitFrame* frame) {
    auto* weak = g_new0(GWeakRef, 1);
    g_weak_ref_init(weak, frame);
    g_object_set_data_full(G_OBJECT(page), main_frame_key, weak, [](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        g_free(data);
    });
}

WebKitFrame* main_frame_of(WebKitWebPage* page) {
    auto* weak = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), main_frame_key));
    return weak ? static_cast<WebKitFrame*>(g_weak_ref_get(weak)) : nullptr;
}

// What one frame's native function is bound to.
struct Binding {
    GWeakRef page;
    GWeakRef frame;
    guint64 generation = 0;
    std::string origin;

    Binding(WebKitWebPage* p, WebKitFrame* f, guint64 g, std::string o)
        : generation(g), origin(std::move(o)) {
        g_weak_ref_init(&page, p);
        g_weak_ref_init(&frame, f);
    }
    ~Binding() {
        g_weak_ref_clear(&page);
        g_weak_ref_clear(&frame);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
};

// A call waiting for the program's answer.
struct Pending {
    GObjectPtr<JSCValue> resolve;
    GObjectPtr<JSCValue> reject;
};

void settle_with_error(JSCValue* reject, const char* text) {
    JSCContext* context = jsc_value_get_context(reject);
    GObjectPtr<JSCValue> message(jsc_value_new_string(context, text));
    GObjectPtr<JSCValue> ignored(
        jsc_value_function_call(reject, JSC_TYPE_VALUE, message.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void settle(const Pending& pending, WebKitUserMessage* reply, const GError* error) {
    if (!reply) {
        // The page's view is gone or did not take the call.
        settle_with_error(pending.reject.get(),
                          error_text(error, "the call was not answered").c_str());
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (g_strcmp0(webkit_user_message_get_name(reply), answer_message) != 0 || !parameters ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(answer_signature))) {
        settle_with_error(pending.reject.get(), "the call was not answered");
        return;
    }
    gboolean ok = FALSE;
    GVariant* held = nullptr;
    g_variant_get(parameters, "(b@ay)", &ok, &held);
    const GVariantPtr bytes(held);
    // The program closes the text with a NUL byte.
    const char* text = g_variant_get_bytestring(bytes.get());
    JSCContext* context = jsc_value_get_context(pending.resolve.get());
    if (ok) {
        GObjectPtr<JSCValue> value(*text ? jsc_value_new_from_json(context, text)
                                         : jsc_value_new_null(context));
        if (value) {
            GObjectPtr<JSCValue> ignored(jsc_value_function_call(
                pending.resolve.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
        } else {
            settle_with_error(pending.reject.get(), "the answer is not JSON");
        }
    } else {
        settle_with_error(pending.reject.get(), text);
    }
    jsc_context_clear_exception(context);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorSlot error;
    GObjectPtr<WebKitUserMessage> reply(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    guarded("page call answer", [&] { settle(*pending, reply.get(), error.get()); });
}

// A JavaScript string as bytes for a message, without a copy of the converted text.
GVariant* bytes_of(JSCValue* value) {
    char* text = jsc_value_to_string(value);
    if (!text) {
        return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, "", 0, TRUE, nullptr, nullptr);
    }
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, text, std::strlen(text), TRUE, g_free,
                                   text);
}

// post(command, body, resolve, reject), called by the bridge script only.
void on_post(GPtrArray* args, gpointer data) {
    guarded("page call", [&] {
        const auto* binding = static_cast<const Binding*>(data);
        if (args->len != 4) {
            return;
        }
        auto* command = static_cast<JSCValue*>(args->pdata[0]);
        auto* body = static_cast<JSCValue*>(args->pdata[1]);
        auto* resolve = static_cast<JSCValue*>(args->pdata[2]);
        auto* reject = static_cast<JSCValue*>(args->pdata[3]);
        if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) {
            return;
        }
        GObjectPtr<WebKitFrame> frame(
            static_cast<WebKitFrame*>(g_weak_ref_get(const_cast<GWeakRef*>(&binding->frame))));
        GObjectPtr<WebKitWebPage> page(
            static_cast<WebKitWebPage*>(g_weak_ref_get(const_cast<GWeakRef*>(&binding->page))));
        if (!frame || !page || generation_of(frame.get()) != binding->generation) {
            settle_with_error(reject, "invalid request: the calling document has left its frame");
            return;
        }
        GVariant* parameters =
            g_variant_new("(@ay@ays)", bytes_of(command), bytes_of(body), binding->origin.c_str());
        WebKitUserMessage* message = webkit_user_message_new(call_message, parameters);
        auto pending = std::make_unique<Pending>();
        pending->resolve.reset(static_cast<JSCValue*>(g_object_ref(resolve)));
        pending->reject.reset(static_cast<JSCValue*>(g_object_ref(reject)));
        // The message is floating: the call takes it.
        webkit_web_page_send_message_to_view(page.get(), message, nullptr, &on_answer,
                                             pending.release());
    });
}

#ifdef MERROWTALK_PAGE_CONSOLE
// write(line), called by the console script only: the line on standard output with one write,
// control characters escaped so that a page cannot drive the terminal.
void on_console_write(GPtrArray* args, gpointer) {
    guarded("page console line", [&] {
        if (args->len != 1) {
            return;
        }
        const GCharPtr text(jsc_value_to_string(static_cast<JSCValue*>(args->pdata[0])));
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
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    });
}

void install_console(JSCContext* context) {
    GObjectPtr<JSCValue> write(jsc_value_new_function_variadic(
        context, nullptr, G_CALLBACK(&on_console_write), nullptr, nullptr, G_TYPE_NONE));
    GObjectPtr<JSCValue> install(jsc_context_evaluate(context, console_script, -1));
    if (install && jsc_value_is_function(install.get())) {
        GObjectPtr<JSCValue> ignored(
            jsc_value_function_call(install.get(), JSC_TYPE_VALUE, write.get(), G_TYPE_NONE));
    }
    jsc_context_clear_exception(context);
}
#endif

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    guarded("page bridge install", [&] {
        GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
        if (!context) {
            return;
        }
        const guint64 generation = ++last_generation;
        set_generation(frame, generation);
        if (webkit_frame_is_main_frame(frame)) {
            set_main_frame(page, frame);
        }
        // No script of the page has run in this window yet, so this is the engine's own answer:
        // "null" for sandboxed and data: documents, the parent's origin for srcdoc.
        GObjectPtr<JSCValue> origin_value(jsc_context_evaluate(context.get(), "self.origin", -1));
        std::string origin = "null";
        if (origin_value && jsc_value_is_string(origin_value.get())) {
            const GCharPtr text(jsc_value_to_string(origin_value.get()));
            if (text && g_utf8_validate(text.get(), -1, nullptr)) {
                origin = text.get();
            }
        }
        jsc_context_clear_exception(context.get());

        auto binding = std::make_unique<Binding>(page, frame, generation, std::move(origin));
        GObjectPtr<JSCValue> post(jsc_value_new_function_variadic(
            context.get(), nullptr, G_CALLBACK(&on_post), binding.release(),
            [](gpointer data) { std::unique_ptr<Binding> dropped(static_cast<Binding*>(data)); },
            G_TYPE_NONE));
        GObjectPtr<JSCValue> install(jsc_context_evaluate(context.get(), bridge_script, -1));
        if (install && jsc_value_is_function(install.get())) {
            GObjectPtr<JSCValue> ignored(
                jsc_value_function_call(install.get(), JSC_TYPE_VALUE, post.get(), G_TYPE_NONE));
        }
        if (JSCException* exception = jsc_context_get_exception(context.get())) {
            log_line(LogTopic::shell,
                     std::string_view(std::string("the page bridge did not install: ") +
                                      jsc_exception_get_message(exception)));
            jsc_context_clear_exception(context.get());
        }
#ifdef MERROWTALK_PAGE_CONSOLE
        install_console(context.get());
#endif
    });
}

// An event from the program for the page's listeners: its main frame's bridge takes it as data.
// A probe from the program is answered at once.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    return guarded_or<gboolean>(TRUE, "page event", [&]() -> gboolean {
        if (g_strcmp0(webkit_user_message_get_name(message), probe_message) == 0) {
            // The reply takes the floating message.
            webkit_user_message_send_reply(message,
                                           webkit_user_message_new(probe_message, nullptr));
            return TRUE;
        }
        if (g_strcmp0(webkit_user_message_get_name(message), event_message) != 0) {
            return FALSE;
        }
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(event_signature))) {
            return TRUE;
        }
        const char* event = nullptr;
        GVariant* held = nullptr;
        g_variant_get(parameters, "(&s@ay)", &event, &held);
        const GVariantPtr bytes(held);
        // The program closes the payload with a NUL byte.
        const char* payload = g_variant_get_bytestring(bytes.get());
        GObjectPtr<WebKitFrame> frame(main_frame_of(page));
        GObjectPtr<JSCContext> context(frame ? webkit_frame_get_js_context_for_script_world(
                                                   frame.get(), webkit_script_world_get_default())
                                             : nullptr);
        if (context) {
            GObjectPtr<JSCValue> deliver(
                jsc_context_get_value(context.get(), "__merrowtalk_deliver"));
            if (deliver && jsc_value_is_function(deliver.get())) {
                GObjectPtr<JSCValue> ignored(jsc_value_function_call(
                    deliver.get(), G_TYPE_STRING, event, G_TYPE_STRING, payload, G_TYPE_NONE));
            }
            jsc_context_clear_exception(context.get());
        }
        return TRUE;
    });
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    guarded("page bridge set-up", [&] {
        g_signal_connect(page, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
    });
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(&on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
