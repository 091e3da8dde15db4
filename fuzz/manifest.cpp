// The update manifest that the update check downloads.
#include "plugins/updater/manifest.hpp"

#include "fuzz_support.hpp"

using merrowtalk::fuzz::expect;
using namespace merrowtalk::plugins::updater;

// Parses the input as an update manifest and checks what an accepted one promises: its date, form,
// version and releases. A refused input ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = merrowtalk::fuzz::as_text(data, size);
    (void)is_rfc3339_date_time(text);
    auto manifest = parse_manifest(text);
    if (!manifest) {
        return 0;
    }
    if (manifest->pub_date) {
        expect(is_rfc3339_date_time(*manifest->pub_date), "a kept date is a date");
    }
    // Comparing the two presences with != is an exclusive or: it fails when both forms are set and
    // also when neither is.
    expect(manifest->platforms.has_value() != manifest->top_level.has_value(),
           "a manifest has one form");
    auto version = merrowtalk::support::SemVer::parse(manifest->version.to_string());
    expect(version.has_value() && merrowtalk::support::same_precedence(*version, manifest->version),
           "the version reads back the same");
    for (const char* target : {"linux-x86_64", "windows-x86_64"}) {
        // A manifest may lack a release for either target; only one that is found must have an
        // address.
        if (auto release = manifest->release_for(target)) {
            expect(!release->url.empty(), "an installer has an address");
        }
    }
    return 0;
}
