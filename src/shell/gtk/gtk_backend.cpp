/*
 * Runs the program on GTK's main loop and gives the shell its windows, monitors, pointer, tray and
 * notifications there. Posted work goes into a queue that wakes one source of the loop, which then
 * runs the jobs; a second start of the program arrives the same way. init() comes first, as it
 * makes that source and the bridge that web views need; then the instance is claimed, and run()
 * turns the loop until quit(). On the way out the queue closes before the windows let go of their
 * widgets.
 */
#include "shell/gtk/gtk_backend.hpp"

#include "shell/gtk/desktop_overlay.hpp"
#include "shell/gtk/desktop_session_watch.hpp"
#include "shell/gtk/gdk_monitors.hpp"
#include "shell/gtk/gdk_pointer.hpp"
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_notifications.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/xcb_pointer_probe.hpp"
#include "shell/main_thread_queue.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <iterator>
#include <thread>
#include <vector>

namespace merrowtalk::shell::gtk {
namespace {

// A source of the main loop that is dispatched whenever it is woken (from any thread), and then
// sleeps until woken again.
GSourcePtr add_wakeable_source(const char* name, GSourceFunc callback, gpointer data) {
    // Static because GLib keeps the pointer for as long as the source lives. With no prepare or
    // check function, the ready time alone decides when the source is dispatched.
    static GSourceFuncs funcs = {
        nullptr,
        nullptr,
        [](GSource* source, GSourceFunc dispatch, gpointer user_data) -> gboolean {
            // Back to sleep before the callback, not after it: a wake that comes while the
            // callback runs sets the time again and brings another turn, where a later reset would
            // erase it.
            g_source_set_ready_time(source, -1);
            return dispatch ? dispatch(user_data) : G_SOURCE_CONTINUE;
        },
        nullptr,
        nullptr,
        nullptr,
    };
    GSourcePtr source(g_source_new(&funcs, sizeof(GSource)));
    g_source_set_name(source.get(), name);
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    // A ready time of -1 means not ready at any time, so nothing is dispatched before the first
    // wake.
    g_source_set_ready_time(source.get(), -1);
    g_source_set_callback(source.get(), callback, data, nullptr);
    g_source_attach(source.get(), nullptr);
    return source;
}

// Owns the sources, the bridge and the spare first view, but holds windows only weakly: whoever
// asked for a window decides how long it lives.
class GtkBackend final : public Backend {
public:
    GtkBackend()
        : jobs_([this] {
              // Under the queue's lock: the source exists until the queue has closed.
              if (jobs_source_) {
                  // Zero is a time already past, so the loop dispatches the source on its next
                  // turn. GLib allows this call from any thread and wakes a loop that is waiting.
                  g_source_set_ready_time(jobs_source_.get(), 0);
              }
          }) {}

    ~GtkBackend() override {
        close_jobs();
        signal_sources_.clear();
    }

    Status init() override {
        // on_main_thread() compares against this, so init() has to run on the thread that will run
        // the loop. Until then the id matches no thread.
        main_thread_ = std::this_thread::get_id();
        // X11 even in a Wayland session (through XWayland): the mascot window needs X input
        // shapes and pointer queries.
        gdk_set_allowed_backends("x11");
        // Unlike gtk_init(), this returns false without a display instead of ending the process,
        // so the caller gets an error to report.
        if (!gtk_init_check(nullptr, nullptr)) {
            return make_error("cannot open a display for GTK");
        }
        jobs_source_ =
            add_wakeable_source("merrowtalk: main-thread jobs", &GtkBackend::run_jobs, this);
        bridge_ = std::make_unique<PageBridge>();
        return {};
    }

    // Only a start that activated a running instance becomes secondary; every other outcome, an
    // unusable id or an unowned name among them, goes on as primary. The first web view is made on
    // the primary paths alone, so a secondary start leaves without having started an engine.
    InstanceRole claim_instance(const std::string& app_id,
                                std::function<void()> on_second_start) override {
        if (!g_application_id_is_valid(app_id.c_str())) {
            support::log_line(support::LogTopic::shell,
                              "\"{}\" cannot name the program on the session bus; it may run twice",
                              app_id);
            prepare_first_view();
            return InstanceRole::primary;
        }
        // Set first: a later start may ask as soon as the name is ours.
        on_second_start_ = std::move(on_second_start);
        SingleInstance::Outcome outcome = SingleInstance::Outcome::unowned;
        // A second start is only queued here. Its handler runs later as a main-thread job, and is
        // dropped once the queue has closed.
        instance_ = SingleInstance::claim(
            app_id,
            [this] { jobs_.post([this] { run_handler(on_second_start_, "second start"); }); },
            outcome);
        if (outcome == SingleInstance::Outcome::activated) {
            return InstanceRole::secondary;
        }
        prepare_first_view();
        return InstanceRole::primary;
    }

    void on_termination_request(std::function<void()> handler) override {
        // The sources look the handler up when a signal arrives, so a later call just replaces it
        // and needs no new sources.
        on_termination_ = std::move(handler);
        if (!signal_sources_.empty()) {
            return;
        }
        const int signals[] = {SIGTERM, SIGINT, SIGHUP};
        signal_sources_.reserve(std::size(signals));
        for (int signal : signals) {
            // GLib catches the signal and dispatches this source from the loop, so the handler is
            // ordinary main-thread code and not bound by the limits of a signal handler.
            GSourcePtr source(g_unix_signal_source_new(signal));
            g_source_set_name(source.get(), "merrowtalk: termination signal");
            g_source_set_callback(source.get(), &GtkBackend::on_signal, this, nullptr);
            g_source_attach(source.get(), nullptr);
            // Kept until the process ends: a signal during the shutdown is then caught, not fatal.
            signal_sources_.push_back(std::move(source));
        }
    }

    void set_default_window_icon(const RgbaIcon& icon) override {
        // The buffer must hold four bytes a pixel, so a 64×64 icon needs 16384. The width is
        // widened first so that the product is not computed in 32 bits. An icon that is empty or
        // too short leaves the default as it was.
        if (icon.width == 0 || icon.height == 0 ||
            icon.rgba.size() < std::size_t{icon.width} * icon.height * 4) {
            return;
        }
        // The bytes are a copy, so the pixbuf does not depend on the caller's icon. The pixbuf
        // takes its own reference to them, which is why ours can be dropped right after.
        GBytes* bytes = g_bytes_new(icon.rgba.data(), std::size_t{icon.width} * icon.height * 4);
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf.get());
    }

    int run(std::function<void()> on_ready) override {
        // Does nothing when claim_instance() has already made the view; it serves a program that
        // claims no instance.
        prepare_first_view();
        GSourcePtr ready = add_idle("merrowtalk: loop ready", std::move(on_ready));
        // A quit() that came before the loop had no loop to stop, so it is honoured here by not
        // starting one. The ready job is then destroyed unrun when this returns.
        if (!quit_requested_) {
            gtk_main();
        }
        // Nothing runs on this loop any more: a caller waiting for a queued job gets its answer.
        close_jobs();
        // Windows still open go now, while the loop's objects exist.
        for (const auto& weak : windows_) {
            if (auto window = weak.lock()) {
                window->forget_widgets();
            }
        }
        windows_.clear();
        // A view that no window took still belongs to us and goes here, while GTK is usable.
        first_view_.reset();
        return exit_code_;
    }

    void quit(int code) override {
        exit_code_ = code;
        // The exchange lets only the first request stop the loop; later ones merely change the
        // exit code. The level is zero outside gtk_main(), where gtk_main_quit() must not be
        // called.
        if (!quit_requested_.exchange(true) && gtk_main_level() > 0) {
            gtk_main_quit();
        }
    }

    bool post(std::function<void()> job) override { return jobs_.post(std::move(job)); }

    void discard_pending() override { close_jobs(); }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    Result<std::shared_ptr<NativeWindow>> create_window(const WindowAttributes& attributes,
                                                        NativeWindowCallbacks callbacks) override {
        if (Status usable = bridge_->usable(); !usable) {
            return make_error(usable.error());
        }
        auto window = std::make_shared<GtkNativeWindow>(attributes, std::move(callbacks));
        // A window that fails to build is not listed yet, and goes with its last reference on
        // return.
        if (Status s = window->build(attributes, page_view_for(attributes)); !s) {
            return make_error(s.error());
        }
        // Closed windows leave their expired entries behind; clearing them on each creation keeps
        // the list from growing.
        std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
        windows_.push_back(window);
        return std::shared_ptr<NativeWindow>(window);
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        int n = display ? gdk_display_get_n_monitors(display) : 0;
        out.reserve(static_cast<std::size_t>(std::max(n, 0)));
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
        // An X display may have no primary monitor set; the first in the list stands in for it.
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
        auto pointer = pointer_state(display);
        if (!pointer) {
            return make_error("no pointer device");
        }
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, pointer->x, pointer->y);
        // The scale is that of the monitor under the pointer: logical (700, 400) on a monitor of
        // scale 2 gives physical (1400, 800).
        int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return PhysicalPosition{pointer->x * scale, pointer->y * scale};
    }

    Result<bool> left_button_down() override {
        auto pointer = pointer_state(gdk_display_get_default());
        if (!pointer) {
            return make_error("no pointer device");
        }
        return pointer->left_button;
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

    Result<std::unique_ptr<DesktopSessionWatch>>
    watch_desktop_session(DesktopSessionEvents events) override {
        // Qualified, because the plain name would find this member instead of the free function.
        return gtk::watch_desktop_session(std::move(events));
    }

    Status open_uri(const std::string& uri) override {
        GErrorSlot error;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) {
            return make_error(error.text("no handler"));
        }
        return {};
    }

    void notification_capabilities(std::chrono::milliseconds timeout,
                                   NotificationCapabilitiesDone done) override {
        ask_notification_capabilities(timeout, std::move(done));
    }

    void show_notification(const NotificationContent& content, std::chrono::milliseconds timeout,
                           NotificationDone done) override {
        send_desktop_notification(content, timeout, std::move(done));
    }

private:
    // The engine's processes take longer to start than anything the program does before its first
    // page: the first web view is made as soon as this process knows it is the one instance, so
    // that they start while the set-up runs. Its page loads only when the window is built.
    void prepare_first_view() {
        // Without the bridge's module no window opens, so no engine process is started for one.
        if (!first_view_ && !first_view_taken_ && bridge_->usable()) {
            first_view_ = new_page_view(*bridge_);
        }
    }

    // Picks a view in three steps: one related to the open window with the wanted label, else the
    // view prepared early, else a new one. A label that matches no live window is no error and
    // falls through to the later steps.
    GObjectPtr<WebKitWebView> page_view_for(const WindowAttributes& attributes) {
        if (attributes.share_process_with) {
            for (const auto& weak : windows_) {
                auto window = weak.lock();
                if (window && !window->destroyed() &&
                    window->label() == *attributes.share_process_with && window->web_view()) {
                    return new_page_view(*bridge_, window->web_view());
                }
            }
        }
        if (first_view_) {
            // Marks the early view as used, so that prepare_first_view() does not make a second
            // one once the pointer is empty.
            first_view_taken_ = true;
            return std::move(first_view_);
        }
        return new_page_view(*bridge_);
    }

    static gboolean run_jobs(gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        // The count is taken before the first job runs. With three jobs queued, the first of which
        // posts a fourth, n goes 3, 2, 1 and the fourth stays; its post has woken the source
        // again, so it runs on the next turn.
        guarded("main-thread jobs", [self] {
            // Only the jobs queued now: those they post wait for the next turn, after the events.
            for (std::size_t n = self->jobs_.size(); n > 0 && self->jobs_.run_next(); --n) {
            }
        });
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_signal(gpointer data) {
        run_handler(static_cast<GtkBackend*>(data)->on_termination_, "termination request");
        // Keeps the source, so a repeated signal calls the handler again.
        return G_SOURCE_CONTINUE;
    }

    static void run_handler(const std::function<void()>& handler, const char* what) {
        if (handler) {
            guarded(what, handler);
        }
    }

    // Closes the queue before dropping the source: the queue's wake callback reads the source's
    // pointer, and in the other order a post from another thread could reach a source just freed.
    // It runs from several places on the way out, so it must bear being repeated.
    void close_jobs() {
        jobs_.close();
        jobs_source_.reset();
    }

    std::thread::id main_thread_;
    std::atomic<bool> quit_requested_{false};
    int exit_code_ = 0;
    GSourcePtr jobs_source_;
    MainThreadQueue jobs_;
    // Declared before the first view, so that it is destroyed after it.
    std::unique_ptr<PageBridge> bridge_;
    GObjectPtr<WebKitWebView> first_view_;
    bool first_view_taken_ = false;
    std::vector<std::weak_ptr<GtkNativeWindow>> windows_;
    std::function<void()> on_second_start_;
    // After the handler it calls and the queue it posts to: it goes first.
    std::unique_ptr<SingleInstance> instance_;
    std::function<void()> on_termination_;
    std::vector<GSourcePtr> signal_sources_;
};

} // namespace

std::unique_ptr<Backend> create_backend() {
    return std::make_unique<GtkBackend>();
}

} // namespace merrowtalk::shell::gtk
