#pragma once

#include "shell/app.hpp"

#include <string>

namespace merrowtalk::plugins {

// Hands web addresses to the desktop's browser. Anything but an http or https URL is dropped:
// other schemes could start arbitrary local handlers on a page's word.
class Opener {
public:
    Status open_url(const shell::AppHandle& app, const std::string& url) const;
};

// Registers the Opener with the application.
class OpenerPlugin final : public shell::Plugin {
public:
    std::string name() const override { return "opener"; }
    Status start(const shell::AppHandle& app) override;
};

// Whether the text is an absolute http or https URL with a host.
bool is_web_address(const std::string& url);

} // namespace merrowtalk::plugins
