/*
 * Checks the rules that decide whether an update is offered and whether one took effect, by
 * calling the functions directly with literal versions and settings; no application, update host
 * or clock takes part. The comparison, channel and confirmation tests share one semantic version
 * order, in which a pre-release ranks below its release and build metadata does not count.
 * Malformed text is an ordinary input there: it is not newer, falls to the preview channel and
 * leaves an install unconfirmed.
 */
#include "desktop_updates/channel_updater.hpp"
#include "desktop_updates/create_update_service.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::updates {
namespace {

struct NewerCase {
    const char* current;
    const char* candidate;
    bool newer;
};

TEST(VersionRules, NewerMeansHigherPrecedence) {
    // Dotted numeric parts compare as numbers, so rc.10 beats rc.9. Without the dot, rc9 and rc10
    // are text compared by character, and 9 sorts after 1, so 1.10.1-rc10 is older than
    // 1.10.1-rc9.2.
    const NewerCase cases[] = {
        {"1.2.3", "1.2.3+build.7", false},
        {"1.2.3-rc.1", "1.2.3", true},
        {"1.2.3-rc.9", "1.2.3-rc.10", true},
        {"1.2.3", "1.2.3-rc.1", false},
        {"1.2.3", "1.2.4", true},
        {"1.2.3", "1.3.0", true},
        {"1.2.3", "2.0.0", true},
        {"1.2.3", "1.2.2", false},
        {"1.2.3", "1.2.3", false},
        {"1.2.3-alpha", "1.2.3-alpha.1", true},
        {"1.2.3-alpha.1", "1.2.3-alpha.beta", true},
        {"1.2.3-beta", "1.2.3-alpha", false},
        {"1.2.3-1", "1.2.3-alpha", true},
        {"1.10.1-rc9.2", "1.10.1-rc10", false},
        {"1.9.9", "1.10.0", true},
        {"1.2", "1.2.3", false},
        {"1.2.3", "1.3", false},
        {"v1.2.3", "1.3.0", false},
        {"1.2.3", "v1.3.0", false},
        {"1.2.3", "", false},
        {"1.2.3", "01.3.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_version(c.current, c.candidate), c.newer)
            << c.current << " -> " << c.candidate;
        // The typed comparison must agree with the textual one, but it can only be asked where
        // both sides parse. A row with 1.2 or v1.3.0 therefore tests the textual form alone.
        auto current = support::SemVer::parse(c.current);
        auto candidate = support::SemVer::parse(c.candidate);
        if (current && candidate) {
            EXPECT_EQ(version_is_greater(*current, *candidate), c.newer)
                << c.current << " -> " << c.candidate;
        }
    }
}

TEST(VersionRules, ChannelFollowsTheRunningVersion) {
    EXPECT_EQ(choose_channel("1.10.1-rc9.2"), "preview");
    EXPECT_EQ(choose_channel("1.10.1"), "stable");
    EXPECT_EQ(choose_channel("1.10.1+build.3"), "stable");
    // Two numbers are not a full version, so this takes the preview side although it has no
    // pre-release part.
    EXPECT_EQ(choose_channel("1.10"), "preview");
    EXPECT_EQ(choose_channel(""), "preview");
}

TEST(VersionRules, ChannelEndpointsAreExactAndCaseSensitive) {
    auto stable = channel_endpoint("stable", "updates.merrowtalk.org");
    ASSERT_TRUE(stable);
    EXPECT_EQ(*stable, "https://updates.merrowtalk.org/updates/stable.json");
    auto preview = channel_endpoint("preview", "updates.merrowtalk.org");
    ASSERT_TRUE(preview);
    EXPECT_EQ(*preview, "https://updates.merrowtalk.org/updates/preview.json");
    for (const char* channel : {"Stable", "PREVIEW", "stable ", "", "beta"}) {
        auto endpoint = channel_endpoint(channel, "updates.merrowtalk.org");
        ASSERT_FALSE(endpoint) << channel;
        EXPECT_EQ(endpoint.error(), "invalidChannel");
    }
}

struct ConfirmCase {
    // An empty optional means that no install was awaited. An empty string is different: it is an
    // awaited version that cannot be compared, and it ends in an error.
    std::optional<std::string> expected;
    UpdatePhase phase;
    std::optional<std::string> outcome;
};

TEST(VersionRules, InstallConfirmationComparesWithTheRunningVersion) {
    // An install is confirmed once the running version is at least the expected one. 1.10.1-rc10
    // passes because it ranks below the running 1.10.1-rc9.2, while 1.10.1 fails because the
    // release ranks above it.
    const ConfirmCase cases[] = {
        {std::nullopt, UpdatePhase::idle, std::nullopt},
        {"1.10.1-rc9.2", UpdatePhase::idle, "confirmed"},
        {"1.10.1", UpdatePhase::error, "unconfirmed"},
        {"1.10.1-rc10", UpdatePhase::idle, "confirmed"},
        {"1.10.1-rc9.2+b7", UpdatePhase::idle, "confirmed"},
        {"1.9.0", UpdatePhase::idle, "confirmed"},
        {"word", UpdatePhase::error, "unconfirmed"},
        {"", UpdatePhase::error, "unconfirmed"},
    };
    for (const auto& c : cases) {
        auto confirmation = confirm_install("1.10.1-rc9.2", c.expected);
        EXPECT_EQ(confirmation.phase, c.phase) << c.expected.value_or("none");
        EXPECT_EQ(confirmation.install_outcome, c.outcome) << c.expected.value_or("none");
        EXPECT_EQ(confirmation.error_code, c.phase == UpdatePhase::error
                                               ? std::optional<std::string>("installNotConfirmed")
                                               : std::nullopt);
    }
    // A running version that is no version confirms nothing.
    EXPECT_EQ(confirm_install("1.10", std::string("1.0.0")).install_outcome, "unconfirmed");
}

TEST(VersionRules, RedirectsAreNeverFollowed) {
    net::HttpClientSettings settings;
    settings.redirects = net::RedirectPolicy::limited;
    settings.timeout = std::chrono::seconds(20);
    auto adjusted = disable_redirects(settings);
    EXPECT_EQ(adjusted.redirects, net::RedirectPolicy::none);
    EXPECT_EQ(adjusted.timeout, std::chrono::seconds(20));
}

} // namespace
} // namespace merrowtalk::updates
