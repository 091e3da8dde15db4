#pragma once

#include "mox_overlay/records.hpp"
#include "support/result.hpp"

#include <string_view>
#include <vector>

namespace merrowtalk::shell {
class AppHandle;
class Window;
} // namespace merrowtalk::shell

// The chat page's message commands. Past the window check nothing is an error: a stale epoch,
// announcing off, a pause or a malformed identifier end in success without a change.
namespace merrowtalk::mox {

[[nodiscard]] Status mox_publish_message(const shell::Window& window, const shell::AppHandle& app,
                                         std::string_view epoch, Message message);

[[nodiscard]] Status mox_reconcile(const shell::Window& window, const shell::AppHandle& app,
                                   std::string_view epoch,
                                   const std::vector<Target>& remove_targets,
                                   std::vector<Message> updates);

} // namespace merrowtalk::mox
