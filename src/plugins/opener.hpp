#pragma once

#include "shell/app.hpp"

#include <string>
#include <string_view>

namespace merrowtalk::plugins {

// Hands addresses to the desktop's default handler, one URL as one argument, never through a
// shell. Kept in the application's state.
class Opener {
public:
    // A page's `open_url`: an http or https address without credentials, within the call's scope.
    Status open_url(const shell::AppHandle& app, const std::string& url,
                    const context::CommandScope& scope) const;
    // The shell's own hand-over (a page's new-window request, an intercepted link): http, https,
    // mailto and tel addresses, nothing else.
    Status open_external(const shell::AppHandle& app, const std::string& url) const;
};

// The "opener" plug-in: the `open_url` command, and with link interception on, links that the
// user opens in a new window (target "_blank", or ctrl or shift held) go to the desktop's handler
// instead of replacing the page.
class OpenerPlugin final : public shell::Plugin {
public:
    explicit OpenerPlugin(bool intercept_links = true) : intercept_links_(intercept_links) {}

    std::string name() const override { return "opener"; }
    Status start(const shell::AppHandle& app) override;
    bool invoke(const shell::AppHandle& app, shell::Invoke& invoke) override;
    bool take_link(const shell::AppHandle& app, const shell::Window& window,
                   const shell::LinkActivation& link) override;

private:
    bool intercept_links_;
};

// Whether the text is an address the shell hands over on its own: an http or https URL with a
// host and no credentials, or a mailto or tel URL.
bool is_external_address(std::string_view url);

// Whether a link activation belongs to the opener: a primary-button click, neither meta nor alt
// held, whose target is "_blank" or that was made with ctrl or shift, on an http, https, mailto or
// tel address.
bool link_goes_to_opener(const shell::LinkActivation& link);

} // namespace merrowtalk::plugins
