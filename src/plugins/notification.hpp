#pragma once

#include "plugins/notification_queue.hpp"
#include "shell/app.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace merrowtalk::plugins {

// A page's text made fit for a notification server: control characters dropped (a body keeps
// its line breaks and tabs; a summary, which is one line, gets spaces for them).
std::string notification_text(std::string_view text, bool one_line);

// Text for a server that reads the body as markup: "&", "<", ">", '"' and "'" as entities, so
// that the page's words show as written and never as markup.
std::string escape_markup(std::string_view text);

// The "notification" plug-in: desktop notifications through the desktop's notification server.
// Permission is "granted" while a server answers. The desktop has no channels, pending or active
// notification lists, action types or listeners: those commands answer as such a desktop would.
// Nothing waits for the server: see NotificationQueue.
class NotificationPlugin final : public shell::Plugin {
public:
    explicit NotificationPlugin(NotificationLimits limits = {}) : limits_(limits) {}

    std::string name() const override { return "notification"; }
    Status start(const shell::AppHandle& app) override;
    bool invoke(const shell::AppHandle& app, shell::Invoke& invoke) override;
    void stop() override { queue_.reset(); }

private:
    NotificationLimits limits_;
    std::shared_ptr<NotificationQueue> queue_;
};

} // namespace merrowtalk::plugins
