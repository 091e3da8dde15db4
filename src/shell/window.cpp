/*
 * Forwards window operations to the native window so that they run on the main thread, whichever
 * thread asks. Setters go through change(), which does not wait when called from another thread;
 * getters go through query(), which does. Both look at destroyed() on the main thread just before
 * the call, since a Window can outlive the native window it shares. label() and on_window_event()
 * skip this path and run on the calling thread.
 */
#include "shell/window.hpp"

#include "shell/app_core.hpp"

namespace merrowtalk::shell {
namespace {

// Reads the label of a window already destroyed, so the native object must still answer label()
// then.
Error gone(const NativeWindow& native) {
    return make_error("window \"" + native.label() + "\" no longer exists");
}

} // namespace

Window::Window(std::shared_ptr<AppCore> app, std::shared_ptr<NativeWindow> native)
    : app_(std::move(app)), native_(std::move(native)) {}

const std::string& Window::label() const {
    return native_->label();
}

// A change runs at once on the main thread and is queued from any other.
template <class... P, class... A>
Status change(AppCore& app, const std::shared_ptr<NativeWindow>& n,
              Status (NativeWindow::*fn)(P...), A... args) {
    // On this path the caller gets the operation's own result, including the error for a destroyed
    // window.
    if (app.on_main_thread()) {
        return n->destroyed() ? Status(gone(*n)) : ((*n).*fn)(args...);
    }
    // The job holds its own copies of the pointer and the arguments, because the caller may have
    // returned, and its Window gone, before the loop runs it. Success therefore means only that
    // the job was queued: if the window is destroyed in the meantime nothing happens, and a
    // failure of the operation is discarded. A caller that needs the outcome must be on the main
    // thread or ask with a query afterwards.
    bool queued = app.backend().post([n, fn, args...] {
        if (!n->destroyed()) {
            (void)((*n).*fn)(args...);
        }
    });
    return queued ? Status{} : Status(make_error(AppCore::exiting_error));
}

// A query runs at once on the main thread; from any other, the asking thread waits for the loop.
template <class T>
Result<T> query(AppCore& app, const std::shared_ptr<NativeWindow>& n,
                Result<T> (NativeWindow::*fn)()) {
    // The destroyed() test sits inside the job, not before it, so that the window cannot be found
    // alive on one thread and be gone by the time the main thread asks it. As the caller waits, it
    // must not hold anything the main thread needs to reach this job.
    return app.call_on_main<Result<T>>(
        [n, fn]() -> Result<T> { return n->destroyed() ? Result<T>(gone(*n)) : ((*n).*fn)(); });
}

// The methods are const because they change the native window and not this handle, so a const
// Window can still be shown, moved or closed.
Status Window::show() const {
    return change(*app_, native_, &NativeWindow::show_impl);
}
Status Window::hide() const {
    return change(*app_, native_, &NativeWindow::hide_impl);
}
Status Window::close() const {
    return change(*app_, native_, &NativeWindow::close_impl);
}
Status Window::focus() const {
    return change(*app_, native_, &NativeWindow::focus_impl);
}
Status Window::unminimize() const {
    return change(*app_, native_, &NativeWindow::unminimize_impl);
}
Status Window::reload() const {
    return change(*app_, native_, &NativeWindow::reload_impl);
}
Status Window::start_dragging() const {
    return change(*app_, native_, &NativeWindow::start_dragging_impl);
}
Status Window::finish_dragging() const {
    return change(*app_, native_, &NativeWindow::finish_dragging_impl);
}
Status Window::set_ignore_cursor_events(bool ignore) const {
    return change(*app_, native_, &NativeWindow::set_ignore_cursor_events_impl, ignore);
}
Status Window::set_shape(const WindowShape& shape) const {
    // The shape is taken by reference here but by value in change(), so the caller's object may go
    // away before a queued job uses it.
    return change(*app_, native_, &NativeWindow::set_shape_impl, shape);
}
Status Window::set_size(LogicalSize size) const {
    // Takes a LogicalSize, while inner_size() and outer_size() answer a PhysicalSize: a size read
    // back is not in the type this expects.
    return change(*app_, native_, &NativeWindow::set_size_impl, size);
}
Status Window::set_position(PhysicalPosition position) const {
    return change(*app_, native_, &NativeWindow::set_position_impl, position);
}
Status Window::set_title(const std::string& title) const {
    return change(*app_, native_, &NativeWindow::set_title_impl, title);
}
Status Window::minimize() const {
    return change(*app_, native_, &NativeWindow::minimize_impl);
}
Status Window::maximize() const {
    return change(*app_, native_, &NativeWindow::maximize_impl);
}
Status Window::unmaximize() const {
    return change(*app_, native_, &NativeWindow::unmaximize_impl);
}
Status Window::set_fullscreen(bool fullscreen) const {
    return change(*app_, native_, &NativeWindow::set_fullscreen_impl, fullscreen);
}
Status Window::set_decorations(bool decorations) const {
    return change(*app_, native_, &NativeWindow::set_decorations_impl, decorations);
}

// From another thread this can block for as long as the main thread is busy, so several getters in
// a row cost several waits and may see the window in different states.
Result<bool> Window::is_visible() const {
    return query(*app_, native_, &NativeWindow::is_visible_impl);
}
Result<bool> Window::is_minimized() const {
    return query(*app_, native_, &NativeWindow::is_minimized_impl);
}
Result<bool> Window::is_maximized() const {
    return query(*app_, native_, &NativeWindow::is_maximized_impl);
}
Result<bool> Window::is_fullscreen() const {
    return query(*app_, native_, &NativeWindow::is_fullscreen_impl);
}
Result<bool> Window::is_decorated() const {
    return query(*app_, native_, &NativeWindow::is_decorated_impl);
}
Result<std::string> Window::title() const {
    return query(*app_, native_, &NativeWindow::title_impl);
}
Result<std::string> Window::url() const {
    return query(*app_, native_, &NativeWindow::url_impl);
}
Result<PhysicalPosition> Window::inner_position() const {
    return query(*app_, native_, &NativeWindow::inner_position_impl);
}
Result<PhysicalPosition> Window::outer_position() const {
    return query(*app_, native_, &NativeWindow::outer_position_impl);
}
Result<PhysicalSize> Window::inner_size() const {
    return query(*app_, native_, &NativeWindow::inner_size_impl);
}
Result<PhysicalSize> Window::outer_size() const {
    return query(*app_, native_, &NativeWindow::outer_size_impl);
}
Result<double> Window::scale_factor() const {
    return query(*app_, native_, &NativeWindow::scale_factor_impl);
}
Result<Monitor> Window::current_monitor() const {
    return query(*app_, native_, &NativeWindow::current_monitor_impl);
}

void Window::on_window_event(WindowEventHandler handler) const {
    // Handlers are filed under the native window's address, so copies of this Window that share it
    // add to the same entry. The raw pointer does not keep the native window alive.
    app_->add_window_handler(native_.get(), std::move(handler));
}

} // namespace merrowtalk::shell
