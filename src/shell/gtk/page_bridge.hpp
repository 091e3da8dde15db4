#pragma once

#include "shell/backend.hpp"
#include "shell/gtk/gobject_ptr.hpp"

#include <memory>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace merrowtalk::shell::gtk {

// A page's command call as the shell takes it (NativeWindowCallbacks::on_ipc).
using PageCallHandler = decltype(NativeWindowCallbacks::on_ipc);

// What joins the pages to the shell: the one web context of every web view, whose web processes
// load the page bridge's module from its own folder beside the program, and the calls that the
// module sends as the pages' user messages. Main thread only.
class PageBridge {
public:
    PageBridge();
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    WebKitWebContext* web_context() const { return context_.get(); }
    // Whether the module was found, safe from other users; without it no window may open, since
    // its pages could not call the program.
    Status usable() const;

private:
    GObjectPtr<WebKitWebContext> context_;
    std::optional<std::string> missing_;
};

// Hands the calls of the pages in `web_view` to `handler` until stop_page_calls(); the calls of a
// web view without one are refused.
void route_page_calls(WebKitWebView* web_view, PageCallHandler handler);
void stop_page_calls(WebKitWebView* web_view);

// Hands an event to the listeners of the page in `web_view`: the payload goes in as data.
void deliver_page_event(WebKitWebView* web_view, const std::string& event,
                        const std::string& payload_json);

} // namespace merrowtalk::shell::gtk
