#pragma once

#include "shell/app.hpp"

#include <memory>

namespace merrowtalk::plugins::updater {

// The "updater" plug-in: checks the application's updater settings when the application starts,
// so that a bad configuration stops start-up instead of the first update check. It offers the
// pages no commands; the update service builds its own updaters.
std::unique_ptr<shell::Plugin> make_updater_plugin();

} // namespace merrowtalk::plugins::updater
