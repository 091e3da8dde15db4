#pragma once

#include "desktop_updates/update_service.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::updates {

// "stable" for a release version, "preview" for a pre-release or a text that is no version.
std::string choose_channel(std::string_view running_version);

// What the previous run's install brought.
struct InstallConfirmation {
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<std::string> install_outcome; // "confirmed" or "unconfirmed"
    std::optional<std::string> error_code;
};

// Compares the running version with the one an install was expected to bring.
InstallConfirmation confirm_install(std::string_view running_version,
                                    const std::optional<std::string>& expected_install_version);

// The initial state from the loaded settings (the defaults when there were none).
ServiceState initial_state(const DiskState& loaded, std::string_view running_version);

// Builds the one update service at set-up: loads and rewrites "desktop-update-state.json" in the
// application data folder, confirms the previous install, registers the service with the
// application and starts the automatic check. The only error is "settingsUnavailable".
[[nodiscard]] Result<std::shared_ptr<DesktopUpdateService>>
create_update_service(const shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> quitting,
                      UpdateServiceOptions options = {});

} // namespace merrowtalk::updates
