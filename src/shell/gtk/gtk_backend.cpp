#include "shell/gtk/gtk_backend.hpp"

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/desktop_overlay.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/xcb_pointer_probe.hpp"

#include <atomic>
#include <cstdio>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <map>
#include <thread>
#include <webkit2/webkit2.h>

namespace merrowtalk::shell::gtk {
namespace {

template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) {
            g_object_unref(p);
        }
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Queues `fn` as an idle job of the main loop, which owns it until it has run or is dropped.
template <class F>
void add_idle(F fn) {
    auto owned = std::make_unique<F>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { std::unique_ptr<F> dropped(static_cast<F*>(data)); });
}

Monitor to_monitor(GdkMonitor* monitor, int index) {
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model && *model ? model : "monitor-" + std::to_string(index);
    int scale = gdk_monitor_get_scale_factor(monitor);
    m.scale_factor = scale > 0 ? scale : 1;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    m.position = {geometry.x * scale, geometry.y * scale};
    m.size = {static_cast<std::uint32_t>(geometry.width * scale),
              static_cast<std::uint32_t>(geometry.height * scale)};
    m.work_area_position = {work.x * scale, work.y * scale};
    m.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                        static_cast<std::uint32_t>(work.height * scale)};
    return m;
}

int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) {
            return i;
        }
    }
    return 0;
}

class GtkBackend;

class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(const WindowAttributes& attributes, NativeWindowCallbacks callbacks,
                    GtkBackend& backend);
    ~GtkNativeWindow() override;

    Status build(const WindowAttributes& attributes);

    Status show_impl() override {
        if (!window_) {
            return gone();
        }
        gtk_widget_show_all(GTK_WIDGET(window_));
        if (overlay_) {
            overlay_->shown();
        }
        return {};
    }
    Status hide_impl() override {
        if (!window_) {
            return gone();
        }
        gtk_widget_hide(GTK_WIDGET(window_));
        return {};
    }
    Status close_impl() override {
        if (!window_) {
            return gone();
        }
        gtk_window_close(window_);
        return {};
    }
    Status focus_impl() override {
        if (!window_) {
            return gone();
        }
        gtk_window_present(window_);
        return {};
    }
    Status unminimize_impl() override {
        if (!window_) {
            return gone();
        }
        gtk_window_deiconify(window_);
        return {};
    }
    Status reload_impl() override {
        if (!window_) {
            return gone();
        }
        webkit_web_view_reload(web_view_);
        return {};
    }
    Status start_dragging_impl() override;
    Status set_ignore_cursor_events_impl(bool ignore) override;
    Status set_shape_impl(WindowShape shape) override;
    Status set_size_impl(LogicalSize size) override {
        if (!window_) {
            return gone();
        }
        const int width = std::max(1, static_cast<int>(size.width));
        const int height = std::max(1, static_cast<int>(size.height));
        // GTK never makes a fixed-size window smaller than its default size, so that moves too.
        if (!gtk_window_get_resizable(window_)) {
            gtk_window_set_default_size(window_, width, height);
        }
        gtk_window_resize(window_, width, height);
        if (overlay_) {
            overlay_->resized(width, height);
        }
        return {};
    }
    Status set_position_impl(PhysicalPosition position) override {
        if (!window_) {
            return gone();
        }
        int scale = scale_int();
        gtk_window_move(window_, position.x / scale, position.y / scale);
        if (overlay_) {
            overlay_->moved(position.x / scale, position.y / scale);
        }
        return {};
    }
    Status set_title_impl(const std::string& title) override {
        if (!window_) {
            return gone();
        }
        gtk_window_set_title(window_, title.c_str());
        return {};
    }
    Result<bool> is_visible_impl() override {
        if (!window_) {
            return gone();
        }
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
    }
    Result<bool> is_minimized_impl() override {
        if (!window_) {
            return gone();
        }
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    Result<std::string> url_impl() override {
        if (!window_) {
            return gone();
        }
        const char* uri = webkit_web_view_get_uri(web_view_);
        return std::string(uri ? uri : "");
    }
    Result<PhysicalPosition> inner_position_impl() override {
        if (!window_) {
            return gone();
        }
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(web_view_));
        int x = 0, y = 0;
        if (gdk) {
            gdk_window_get_origin(gdk, &x, &y);
        } else {
            gtk_window_get_position(window_, &x, &y);
        }
        int scale = scale_int();
        return PhysicalPosition{x * scale, y * scale};
    }
    Result<PhysicalPosition> outer_position_impl() override {
        if (!window_) {
            return gone();
        }
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        int scale = scale_int();
        return PhysicalPosition{x * scale, y * scale};
    }
    Result<PhysicalSize> inner_size_impl() override {
        if (!window_) {
            return gone();
        }
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        auto scale = static_cast<std::uint32_t>(scale_int());
        return PhysicalSize{static_cast<std::uint32_t>(w) * scale,
                            static_cast<std::uint32_t>(h) * scale};
    }
    Result<PhysicalSize> outer_size_impl() override;
    Result<double> scale_factor_impl() override {
        if (!window_) {
            return gone();
        }
        return static_cast<double>(scale_int());
    }
    Result<Monitor> current_monitor_impl() override {
        if (!window_) {
            return gone();
        }
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                  : gdk_display_get_primary_monitor(display);
        if (!monitor) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (!monitor) {
            return make_error("no monitor");
        }
        return to_monitor(monitor, monitor_index(display, monitor));
    }
    Status deliver_event_impl(const std::string& event, const std::string& payload_json) override;

    WebKitWebView* web_view() const { return web_view_; }
    NativeWindowCallbacks& callbacks() { return callbacks_; }
    void forget_widgets() {
        if (overlay_) {
            overlay_->detach();
        }
        window_ = nullptr;
        web_view_ = nullptr;
    }

private:
    static Error gone() { return make_error("the window has been destroyed"); }
    int scale_int() const {
        int s = window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1;
        return s > 0 ? s : 1;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);

    void raise(const WindowEvent& event) {
        if (callbacks_.on_event) {
            callbacks_.on_event(event);
        }
    }

    NativeWindowCallbacks callbacks_;
    GtkBackend& backend_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    std::unique_ptr<DesktopOverlay> overlay_;
    PhysicalPosition last_position_;
    PhysicalSize last_size_;
    int last_scale_ = 1;
};

class GtkBackend final : public Backend {
public:
    ~GtkBackend() override = default;

    Status init() override {
        main_thread_ = std::this_thread::get_id();
        if (!gtk_init_check(nullptr, nullptr)) {
            return make_error("cannot open a display for GTK");
        }
        return {};
    }

    int run(std::function<void()> on_ready) override {
        add_idle(std::move(on_ready));
        if (!quit_requested_) {
            gtk_main();
        }
        closed_ = true;
        // Windows still open go now, while the loop's objects exist.
        for (auto& [web_view, weak] : windows_) {
            if (auto window = weak.lock()) {
                window->forget_widgets();
            }
        }
        windows_.clear();
        return exit_code_;
    }

    void quit(int code) override {
        exit_code_ = code;
        if (!quit_requested_.exchange(true) && gtk_main_level() > 0) {
            gtk_main_quit();
        }
    }

    bool post(std::function<void()> job) override {
        if (closed_) {
            return false;
        }
        add_idle([this, job = std::move(job)] {
            if (!closed_) {
                job();
            }
        });
        return true;
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    Result<std::shared_ptr<NativeWindow>> create_window(const WindowAttributes& attributes,
                                                        NativeWindowCallbacks callbacks) override {
        auto window = std::make_shared<GtkNativeWindow>(attributes, std::move(callbacks), *this);
        if (Status s = window->build(attributes); !s) {
            return make_error(s.error());
        }
        windows_[window->web_view()] = window;
        return std::shared_ptr<NativeWindow>(window);
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        int n = display ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < n; ++i) {
            out.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
        }
        return out;
    }

    std::optional<Monitor> primary_monitor() override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) {
            return std::nullopt;
        }
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (!monitor) {
            return std::nullopt;
        }
        return to_monitor(monitor, monitor_index(display, monitor));
    }

    Result<PhysicalPosition> cursor_position() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) {
            return make_error("no pointer device");
        }
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return PhysicalPosition{x * scale, y * scale};
    }

    Result<bool> left_button_down() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) {
            return make_error("no pointer device");
        }
        GdkModifierType mask{};
        gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
        return (mask & GDK_BUTTON1_MASK) != 0;
    }

    std::unique_ptr<PointerProbe> open_pointer_probe() override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !is_x11_display(display)) {
            return nullptr;
        }
        return open_xcb_pointer_probe(gdk_display_get_name(display));
    }

    Result<std::unique_ptr<NativeTray>> create_tray(const TrayAttributes& attributes) override {
        return create_gtk_tray(attributes);
    }

    Status open_uri(const std::string& uri) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "no handler";
            g_clear_error(&error);
            return make_error(text);
        }
        return {};
    }

    void forget(WebKitWebView* web_view) { windows_.erase(web_view); }

    std::shared_ptr<GtkNativeWindow> window_for(WebKitWebView* web_view) {
        auto it = windows_.find(web_view);
        return it == windows_.end() ? nullptr : it->second.lock();
    }

    WebKitWebContext* web_context() {
        if (!context_) {
            context_ = webkit_web_context_new();
            webkit_web_context_register_uri_scheme(context_, "ipc", &GtkBackend::on_ipc_request,
                                                   this, nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
            webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
        }
        return context_;
    }

private:
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);

    std::thread::id main_thread_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> quit_requested_{false};
    int exit_code_ = 0;
    WebKitWebContext* context_ = nullptr;
    std::map<WebKitWebView*, std::weak_ptr<GtkNativeWindow>> windows_;
};

void finish_ipc(WebKitURISchemeRequest* request, const std::string& origin, bool ok,
                const std::string& text) {
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        g_memdup2(text.data(), text.size()), static_cast<gssize>(text.size()), g_free));
    GPtr<WebKitURISchemeResponse> owned_response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(text.size())));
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

void GtkBackend::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    auto window = backend->window_for(webkit_uri_scheme_request_get_web_view(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!window || !method || std::string_view(method) != "POST") {
        finish_ipc(request, origin, false, "invalid request");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    GCharPtr command(path ? g_uri_unescape_string(path[0] == '/' ? path + 1 : path, nullptr)
                          : nullptr);
    std::string body;
    if (GPtr<GInputStream> stream{webkit_uri_scheme_request_get_http_body(request)}) {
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
    std::shared_ptr<WebKitURISchemeRequest> pending(
        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), GObjectDeleter<WebKitURISchemeRequest>());
    auto& on_ipc = window->callbacks().on_ipc;
    on_ipc(command.get(), std::move(body), origin, [pending, origin](bool ok, std::string text) {
        finish_ipc(pending.get(), origin, ok, text);
    });
}

GtkNativeWindow::GtkNativeWindow(const WindowAttributes& attributes,
                                 NativeWindowCallbacks callbacks, GtkBackend& backend)
    : NativeWindow(attributes.label), callbacks_(std::move(callbacks)), backend_(backend) {}

GtkNativeWindow::~GtkNativeWindow() {
    if (overlay_) {
        overlay_->detach();
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(web_view_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

Status GtkNativeWindow::build(const WindowAttributes& a) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, a.title.c_str());
    gtk_window_set_decorated(window_, a.decorations);
    gtk_window_set_keep_above(window_, a.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, a.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, a.skip_taskbar);
    gtk_window_set_focus_on_map(window_, a.focus_on_show);
    // A desktop overlay is kept from the window manager, which would otherwise hand it the focus;
    // it takes the focus itself when clicked.
    gtk_window_set_accept_focus(window_, a.focus_on_show || a.decorations || a.desktop_overlay);
    gtk_window_set_resizable(window_, a.resizable);
    if (a.inner_size) {
        gtk_window_set_default_size(window_, static_cast<int>(a.inner_size->width),
                                    static_cast<int>(a.inner_size->height));
    } else {
        gtk_window_set_default_size(window_, 1100, 760);
    }
    if (a.position) {
        gtk_window_move(window_, static_cast<int>(a.position->x), static_cast<int>(a.position->y));
    }
    if (a.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        }
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    web_view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                     "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef MERROWTALK_PAGE_CONSOLE
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    if (a.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(web_view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);

    gtk_widget_realize(GTK_WIDGET(window_));
    if (a.desktop_overlay && is_x11_display(gtk_widget_get_display(GTK_WIDGET(window_)))) {
        overlay_ = std::make_unique<DesktopOverlay>(window_, GTK_WIDGET(web_view_));
    }
    last_scale_ = scale_int();
    webkit_web_view_load_uri(web_view_, a.url.c_str());
    if (a.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
    } else {
        gtk_widget_show(GTK_WIDGET(web_view_));
    }
    return {};
}

Status GtkNativeWindow::start_dragging_impl() {
    if (!window_) {
        return gone();
    }
    if (overlay_) {
        return overlay_->start_drag();
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) {
        return make_error("no pointer device");
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return {};
}

Status GtkNativeWindow::set_ignore_cursor_events_impl(bool ignore) {
    if (!window_) {
        return gone();
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) {
        return make_error("the window is not realized");
    }
    if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
}

Status GtkNativeWindow::set_shape_impl(WindowShape shape) {
    if (!window_) {
        return gone();
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) {
        return make_error("the window is not realized");
    }
    if (overlay_) {
        overlay_->set_shape(shape, scale_int());
        return {};
    }
    if (!shape.input) {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        return {};
    }
    const int scale = scale_int();
    cairo_region_t* input = cairo_region_create();
    for (const PhysicalRect& r : *shape.input) {
        const cairo_rectangle_int_t logical{r.x / scale, r.y / scale,
                                            static_cast<int>((r.width + scale - 1) / scale),
                                            static_cast<int>((r.height + scale - 1) / scale)};
        cairo_region_union_rectangle(input, &logical);
    }
    gdk_window_input_shape_combine_region(gdk, input, 0, 0);
    cairo_region_destroy(input);
    return {};
}

Result<PhysicalSize> GtkNativeWindow::outer_size_impl() {
    if (!window_) {
        return gone();
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) {
        return inner_size_impl();
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    auto scale = static_cast<std::uint32_t>(scale_int());
    return PhysicalSize{static_cast<std::uint32_t>(frame.width) * scale,
                        static_cast<std::uint32_t>(frame.height) * scale};
}

Status GtkNativeWindow::deliver_event_impl(const std::string& event,
                                           const std::string& payload_json) {
    if (!web_view_) {
        return gone();
    }
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
    GVariant* arguments = g_variant_dict_end(&dict);
    static constexpr const char* body = "if (typeof window.__merrowtalk_deliver === 'function') "
                                        "window.__merrowtalk_deliver(event, payload);";
    webkit_web_view_call_async_javascript_function(web_view_, body, -1, arguments, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
    return {};
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::close_requested;
    self->raise(event);
    return event.close_prevented() ? TRUE : FALSE;
}

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (self->overlay_) {
        self->overlay_->detach();
    }
    self->backend_.forget(self->web_view_);
    self->window_ = nullptr;
    self->web_view_ = nullptr;
    WindowEvent event;
    event.kind = WindowEventKind::destroyed;
    self->raise(event);
}

gboolean GtkNativeWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    int scale = self->scale_int();
    PhysicalPosition position{configure->x * scale, configure->y * scale};
    PhysicalSize size{static_cast<std::uint32_t>(configure->width * scale),
                      static_cast<std::uint32_t>(configure->height * scale)};
    if (!(position == self->last_position_)) {
        self->last_position_ = position;
        WindowEvent event;
        event.kind = WindowEventKind::moved;
        event.position = position;
        self->raise(event);
    }
    if (!(size == self->last_size_)) {
        self->last_size_ = size;
        WindowEvent event;
        event.kind = WindowEventKind::resized;
        event.size = size;
        self->raise(event);
    }
    return FALSE;
}

gboolean GtkNativeWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event;
    event.kind = WindowEventKind::focused;
    event.focused = true;
    static_cast<GtkNativeWindow*>(data)->raise(event);
    return FALSE;
}

gboolean GtkNativeWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event;
    event.kind = WindowEventKind::focused;
    event.focused = false;
    static_cast<GtkNativeWindow*>(data)->raise(event);
    return FALSE;
}

void GtkNativeWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    int scale = self->scale_int();
    if (scale != self->last_scale_) {
        self->last_scale_ = scale;
        WindowEvent event;
        event.kind = WindowEventKind::scale_factor_changed;
        event.scale_factor = scale;
        self->raise(event);
    }
}

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        webkit_policy_decision_ignore(decision);
        if (uri && self->callbacks_.on_new_window) {
            self->callbacks_.on_new_window(uri);
        }
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // WebKitGTK does not say which frame navigates, so every frame meets the window's filter.
        if (!uri ||
            (self->callbacks_.allow_navigation && !self->callbacks_.allow_navigation(uri, true))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && self->callbacks_.on_new_window) {
        self->callbacks_.on_new_window(uri);
    }
    return nullptr;
}

} // namespace

std::unique_ptr<Backend> create_backend() {
    return std::make_unique<GtkBackend>();
}

} // namespace merrowtalk::shell::gtk
