// The origin classification of a page call, and what the program's access tables admit from
// it. The input is the origin as the engine would report it for the calling frame; a page
// decides what it loads, so any URL may be one.
#include "context/access_origin.hpp"

#include "app/command_table.hpp"
#include "context/access_authority.hpp"
#include "context/app_config.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstdlib>

using merrowtalk::fuzz::expect;
using namespace merrowtalk;

namespace {

const context::AccessAuthority& authority() {
    static const context::AccessAuthority built = [] {
        auto made = context::build_access_authority(context::build_app_config(), app::own_commands);
        if (!made) {
            std::abort();
        }
        return std::move(made).value();
    }();
    return built;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const context::Origin origin = context::classify_origin(text);
    const auto url = context::parse_url(text);
    expect(origin.url.has_value() == url.has_value(), "an origin is a URL when it parses as one");

    // Local: the shell's own asset address, and nothing else while no custom scheme is
    // registered. The asset server: http://localhost:44548 whatever the path.
    const bool own_address = url && url->scheme == "merrowtalk" && url->host == "localhost";
    expect(origin.is_local() == own_address, "only the shell's own address is local");
    const bool asset_server =
        url && url->scheme == "http" && url->host == "localhost" && url->port == "44548";
    expect(origin.asset_server == asset_server, "only the asset server's origin is its origin");

    context::OriginRules rules;
    rules.custom_schemes = {"tolma", "x"};
    const context::Origin custom = context::classify_origin(text, rules);
    const bool custom_local =
        url && url->scheme == "merrowtalk" &&
        (url->host == "localhost" || url->host == "tolma.localhost" || url->host == "x.localhost");
    expect(custom.is_local() == custom_local, "a registered scheme's address is local too");

    // No page of any other origin reaches a command, in either window: the program's grants
    // are all local or for the asset server's origin.
    if (!origin.is_local() && !origin.asset_server) {
        for (const auto& [key, grants] : authority().grants()) {
            for (std::string_view window : {"main", "mox-overlay"}) {
                expect(!authority().resolve_grants(key, window, window, origin).ok(),
                       "only the program's own pages are admitted");
            }
        }
    }
    if (origin.asset_server) {
        expect(authority().resolve_grants("mox_snapshot", "main", "main", origin).ok(),
               "the chat page reaches the program's commands");
        expect(!authority().resolve_grants("mox_start_drag", "main", "main", origin).ok(),
               "but only those of its window");
    }
    return 0;
}
