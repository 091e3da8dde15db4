/*
 * Decides which addresses leave the application for the desktop's handler, and hands them over. A
 * page's command and an intercepted link take separate paths: the command accepts web addresses
 * within its scope, while the link path also accepts mailto and tel but consults no scope. Both
 * find the Opener in the application's state, where `start` must have put it.
 */
#include "plugins/opener.hpp"

#include "context/patterns.hpp"
#include "plugins/url_scope.hpp"

namespace merrowtalk::plugins {
namespace {

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

// A web address a browser may be handed: the strict reading, with a host, and without the
// user-name part that makes "https://bank.example@elsewhere.example" read as another host.
std::optional<context::Url> web_address(std::string_view text) {
    auto url = context::parse_url(text);
    // The null test must come first, as the others read through `url`.
    if (!url || !is_web_scheme(url->scheme) || url->host.empty() || !url->username.empty() ||
        !url->password.empty()) {
        return std::nullopt;
    }
    return url;
}

} // namespace

bool is_external_address(std::string_view text) {
    if (web_address(text)) {
        return true;
    }
    auto url = context::parse_url(text);
    return url && (url->scheme == "mailto" || url->scheme == "tel") && !url->has_authority &&
           !url->path.empty();
}

bool link_goes_to_opener(const shell::LinkActivation& link) {
    // An ordinary click without "_blank", ctrl or shift fails here and stays with the page. The
    // address is parsed last, after the cheap tests.
    return link.button == 1 && !link.meta && !link.alt &&
           (link.target_blank || link.ctrl || link.shift) && is_external_address(link.url);
}

Status Opener::open_url(const shell::AppHandle& app, const std::string& url,
                        const context::CommandScope& scope) const {
    auto parsed = web_address(url);
    if (!parsed) {
        return make_error("not a web address: " + url);
    }
    // The scope is matched against the parsed address, so this has to follow the parse. Mailto and
    // tel addresses have already been refused by then, whatever the scope says.
    if (!url_in_scope(*parsed, scope)) {
        return make_error("url not allowed by the scope: " + url);
    }
    return app.open_with_system(url);
}

Status Opener::open_external(const shell::AppHandle& app, const std::string& url) const {
    if (!is_external_address(url)) {
        return make_error("not an address the opener hands over: " + url);
    }
    return app.open_with_system(url);
}

Status OpenerPlugin::start(const shell::AppHandle& app) {
    // `invoke` and `take_link` look the Opener up by this type.
    app.manage(std::make_shared<Opener>());
    return {};
}

bool OpenerPlugin::invoke(const shell::AppHandle& app, shell::Invoke& invoke) {
    if (invoke.command != "open_url") {
        return false;
    }
    const auto& args = invoke.args;
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
        invoke.responder.reject("invalid args `url` for command `open_url`: expected a string");
        return true;
    }
    // The page names the address, never the program that opens it.
    if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
        invoke.responder.reject("open_url opens with the desktop's default handler only");
        return true;
    }
    // A missing scope is a refusal, not leave to open any address.
    if (!invoke.scope) {
        invoke.responder.reject("open_url needs a scope to check the address against");
        return true;
    }
    auto opener = app.try_state<Opener>();
    if (!opener) {
        invoke.responder.reject("the opener is not running");
        return true;
    }
    // The reply follows at once from the returned status; nothing is kept for later.
    Status opened = opener->open_url(app, url->get<std::string>(), *invoke.scope);
    if (opened) {
        invoke.responder.resolve(nlohmann::json(nullptr));
    } else {
        invoke.responder.reject(opened.error());
    }
    return true;
}

bool OpenerPlugin::take_link(const shell::AppHandle& app, const shell::Window&,
                             const shell::LinkActivation& link) {
    if (!intercept_links_ || !link_goes_to_opener(link)) {
        // False leaves the link untaken.
        return false;
    }
    if (auto opener = app.try_state<Opener>()) {
        // As with a new-window request: a failure to open is not the page's concern.
        (void)opener->open_external(app, link.url);
    }
    // The link counts as taken even if no Opener was found or the opening failed.
    return true;
}

} // namespace merrowtalk::plugins
