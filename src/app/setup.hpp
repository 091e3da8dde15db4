#pragma once

#include "net/transport.hpp"
#include "shell/app.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace merrowtalk::app {

struct SetupCapture {
    // Set once the program is ending: the update service stops starting work, the handlers stop
    // bringing windows back.
    std::shared_ptr<std::atomic<bool>> quitting;
    std::uint16_t port = 44548;
    // Where the update service's requests go and whom they trust; the defaults in the program.
    net::TransportSettings update_transport;
};

// The set-up hook: the overlay engine, the update service, the main window, the tray, the main
// window's handler and the overlay's watchers, in that order.
Status setup_app(const shell::AppHandle& app, const SetupCapture& capture);

// The main window's new-window handler: the URL goes to the system browser, never to a window of
// the program.
void open_new_window_externally(const shell::AppHandle& app, const std::string& url);

// The main window's page when another program holds the asset server's port: a notice in the
// chat's language, of the program's own, loaded from no origin.
std::string port_taken_notice(std::uint16_t port);

// Builds the tray with its four items; answers the failure text of the step that failed.
Status build_tray(const shell::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& quitting);

} // namespace merrowtalk::app
