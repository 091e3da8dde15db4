// The version reader and its order: the versions that the update host names, the one the program
// runs and the one a user deferred. Each of the first three lines is a version text.
#include "support/semver.hpp"

#include "desktop_updates/channel_updater.hpp"
#include "desktop_updates/create_update_service.hpp"
#include "fuzz_support.hpp"

#include <array>
#include <optional>

using merrowtalk::fuzz::expect;
using merrowtalk::support::compare_precedence;
using merrowtalk::support::SemVer;

namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = merrowtalk::fuzz::as_text(data, size);
    std::array<std::string_view, 3> lines;
    std::array<std::optional<SemVer>, 3> versions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto [line, rest] = merrowtalk::fuzz::first_line(text);
        lines[i] = line;
        text = rest;
        versions[i] = SemVer::parse(line);
        if (versions[i]) {
            // Leading zeros, empty identifiers and stray characters are refused, so a version
            // that reads has one spelling: its own.
            expect(versions[i]->to_string() == line, "a version is written as it was read");
        }
        expect((merrowtalk::updates::choose_channel(line) == "stable") ==
                   (versions[i] && versions[i]->pre_release.empty()),
               "only a release version follows the stable channel");
    }

    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (std::size_t j = 0; j < lines.size(); ++j) {
            const bool newer = merrowtalk::updates::is_newer_version(lines[i], lines[j]);
            if (!versions[i] || !versions[j]) {
                expect(!newer, "text that is no version is never newer, nor older");
                continue;
            }
            const SemVer& a = *versions[i];
            const SemVer& b = *versions[j];
            const int ab = compare_precedence(a, b);
            expect(sign(ab) == -sign(compare_precedence(b, a)), "precedence is antisymmetric");
            expect(newer == (ab < 0), "newer means higher precedence");
            expect(merrowtalk::updates::version_is_greater(a, b) == newer,
                   "the updater's rule is the same rule");
            // Build metadata takes no part; everything else does.
            const bool same = a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
                              a.pre_release == b.pre_release;
            expect((ab == 0) == same, "equal precedence means equal versions but for the build");
        }
    }
    if (versions[0] && versions[1] && versions[2]) {
        const int ab = compare_precedence(*versions[0], *versions[1]);
        const int bc = compare_precedence(*versions[1], *versions[2]);
        if (ab <= 0 && bc <= 0) {
            expect(compare_precedence(*versions[0], *versions[2]) <= 0, "precedence is transitive");
        }
    }
    return 0;
}
