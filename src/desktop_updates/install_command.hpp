#pragma once

#include "desktop_updates/update_service.hpp"
#include "support/result.hpp"

#include <memory>
#include <string_view>

namespace merrowtalk::updates {

// The page's "desktop_update_install", once the dispatcher has let the window through: spends the
// pending ticket, records the version about to be installed, tells the page, then writes and
// starts the downloaded installer (after the before-exit hook) and ends the process. The
// installer updates the copy that runs, in its install prefix, and writes what it does into the
// installer's log in the data folder; it is asked first, with "--check", whether it would, so
// that nothing ends for an install that it would refuse. So the command answers only when it
// cannot install: "ticketExpired", "candidateUnavailable", "candidateExpired",
// "settingsUnavailable" or "installFailed" (a prefix this user cannot write, or one that the
// installer refuses, among them, said in one line on standard error and in the log), each
// leaving the download in its slot for another ticket. Runs on the main thread.
[[nodiscard]] Status desktop_update_install(std::string_view ticket_id,
                                            const std::shared_ptr<DesktopUpdateService>& service);

} // namespace merrowtalk::updates
