#pragma once

#include "desktop_updates/update_service.hpp"
#include "desktop_updates/update_snapshot.hpp"
#include "plugins/updater/download.hpp"
#include "support/result.hpp"

#include <memory>
#include <string_view>

namespace merrowtalk::updates {

// The page's "desktop_update_download", once the dispatcher has let the window through: downloads
// the installer of the candidate `candidate_id`, announcing every chunk, and keeps it as the
// downloaded update only when its signature verifies. Answers the snapshot ("ready") or an error
// code. Runs on a worker and holds `busy` throughout.
[[nodiscard]] Result<DesktopUpdateSnapshot>
desktop_update_download(std::string_view candidate_id,
                        const std::shared_ptr<DesktopUpdateService>& service);

// "verificationFailed" for a signature that is wrong, "downloadFailed" for everything else.
const char* download_error_code(const plugins::updater::DownloadError& error);

} // namespace merrowtalk::updates
