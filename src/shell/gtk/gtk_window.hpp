#pragma once

#include "shell/backend.hpp"
#include "shell/gtk/desktop_overlay.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/web_process_restarts.hpp"
#include "support/guarded.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace merrowtalk::shell::gtk {

// A web view of `bridge`'s context for a window to come, with no page yet. Making it starts the
// engine's processes; with `related`, it joins the engine process of that view instead of asking
// for one of its own.
GObjectPtr<WebKitWebView> new_page_view(const PageBridge& bridge, WebKitWebView* related = nullptr);

// A window of the program: a GtkWindow holding one WebKitWebView. Main thread only.
class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(const WindowAttributes& attributes, NativeWindowCallbacks callbacks);
    ~GtkNativeWindow() override;

    // Makes the window around `view` (from new_page_view), which then loads the window's URL.
    Status build(const WindowAttributes& attributes, GObjectPtr<WebKitWebView> view);

    // Null once the window is destroyed.
    WebKitWebView* web_view() const { return web_view_; }

    Status show_impl() override;
    Status hide_impl() override;
    Status close_impl() override;
    Status focus_impl() override;
    Status unminimize_impl() override;
    Status reload_impl() override;
    Status start_dragging_impl() override;
    Status finish_dragging_impl() override;
    Status set_ignore_cursor_events_impl(bool ignore) override;
    Status set_shape_impl(WindowShape shape) override;
    Status set_size_impl(LogicalSize size) override;
    Status set_position_impl(PhysicalPosition position) override;
    Status set_title_impl(const std::string& title) override;
    Status minimize_impl() override;
    Status maximize_impl() override;
    Status unmaximize_impl() override;
    Status set_fullscreen_impl(bool fullscreen) override;
    Status set_decorations_impl(bool decorations) override;
    Result<bool> is_visible_impl() override;
    Result<bool> is_minimized_impl() override;
    Result<bool> is_maximized_impl() override;
    Result<bool> is_fullscreen_impl() override;
    Result<bool> is_decorated_impl() override;
    Result<std::string> title_impl() override;
    Result<std::string> url_impl() override;
    Result<PhysicalPosition> inner_position_impl() override;
    Result<PhysicalPosition> outer_position_impl() override;
    Result<PhysicalSize> inner_size_impl() override;
    Result<PhysicalSize> outer_size_impl() override;
    Result<double> scale_factor_impl() override;
    Result<Monitor> current_monitor_impl() override;
    Status deliver_event_impl(const std::string& event, const std::string& payload_json) override;

    // Lets go of the widgets without destroying them, once the loop has ended: this object may
    // go later on any thread.
    void forget_widgets() {
        if (overlay_) {
            overlay_->detach();
        }
        restart_.reset();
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
    static void on_destroy(GtkWidget* widget, gpointer self);
    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean decide_policy(gpointer self, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer self);

    // Keeps where the window is as it is hidden, for show_impl to put it back there.
    void remember_place();
    // Makes the GtkWindow around the web view, realized and not shown.
    void make_toplevel(const WindowAttributes& attributes);
    // The overlay's X window was destroyed from outside: a new one, with the same page.
    void rebuild_overlay();
    // The page's engine process died: the page loads again, at once or after a pause.
    void page_died(WebKitWebProcessTerminationReason reason);
    // The pause is over.
    void load_page_again();

    // Each event reaches the program on its own: a handler that fails does not keep the rest of
    // the signal's work (or the next event of the same signal) from running.
    void raise(const WindowEvent& event) {
        if (callbacks_.on_event) {
            support::guarded("window event handler", [&] { callbacks_.on_event(event); });
        }
    }

    NativeWindowCallbacks callbacks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    std::unique_ptr<DesktopOverlay> overlay_;
    // Where the window was when it was hidden (logical pixels, the frame's corner).
    struct Place {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    std::optional<Place> hidden_place_;
    WindowAttributes attributes_;
    // The shape last asked for, to be given to a window made again.
    std::optional<WindowShape> shape_;
    PhysicalPosition last_position_;
    PhysicalSize last_size_;
    int last_scale_ = 1;
    // When the page loads again after its engine process died, and the pause's timer.
    WebProcessRestarts restarts_{WebProcessRestarts::Clock::now()};
    GSourcePtr restart_;
    // While the window shows the notice in the page's place: the page to load after it.
    std::optional<std::string> page_after_notice_;
};

} // namespace merrowtalk::shell::gtk
