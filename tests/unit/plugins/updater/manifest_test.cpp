/*
 * Feeds update manifests as JSON text to parse_manifest and checks what it reads or refuses. A
 * manifest may list releases by platform or hold a single one at the top level, and release_for
 * gives access to both forms. The date check is also tested on its own through
 * is_rfc3339_date_time.
 */
#include "plugins/updater/manifest.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins::updater {
namespace {

constexpr const char* url =
    "https://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x64-setup.exe";

// The extra text goes in front of "platforms", so it must consist of whole members and end with a
// comma.
std::string platforms_manifest(const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(",)" + extra +
           R"("platforms":{"windows-x86_64":{"url":")" + url + R"(","signature":"c2ln"}}})";
}

TEST(Manifest, ReadsThePlatformsForm) {
    auto manifest = parse_manifest(platforms_manifest(
        "v1.4.0", R"("notes":"  Fixes\n","pub_date":"2024-05-01T12:00:00.25+02:00",)"));
    ASSERT_TRUE(manifest) << manifest.error();
    // The leading v is dropped from the version, while the notes below keep their spaces and line
    // break.
    EXPECT_EQ(manifest->version.to_string(), "1.4.0");
    EXPECT_EQ(manifest->notes, "  Fixes\n");
    auto release = manifest->release_for("windows-x86_64");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->url, url);
    EXPECT_EQ(release->signature, "c2ln");
    // A platform that is not listed fails here and not in parse_manifest, so the manifest stays
    // usable for others.
    EXPECT_FALSE(manifest->release_for("linux-x86_64"));
}

TEST(Manifest, ReadsTheTopLevelForm) {
    auto manifest = parse_manifest(R"({"version":"vv2.0.0-beta.1+b7","url":")" + std::string(url) +
                                   R"(","signature":"s"})");
    ASSERT_TRUE(manifest) << manifest.error();
    // More than one leading v is removed, and the pre-release and build parts are kept.
    EXPECT_EQ(manifest->version.to_string(), "2.0.0-beta.1+b7");
    EXPECT_FALSE(manifest->notes);
    // The manifest names no platform, yet its single release answers for the one asked.
    auto release = manifest->release_for("windows-x86_64");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->signature, "s");
}

TEST(Manifest, RefusesMalformedManifests) {
    // Some of these are close to valid: a byte order mark before good JSON, a key given twice at
    // the top or inside a platform, a capital V, a version of two parts, and text after the
    // closing brace. An optional field that is present must still be well formed, so notes of 5 or
    // a date of 30 February refuses the whole manifest.
    const std::string cases[] = {
        "not json",
        "",
        "[]",
        "\xEF\xBB\xBF" + platforms_manifest("1.4.0"),
        R"({"version":"1.4.0","version":"1.5.0","url":"https://a.b/c","signature":"s"})",
        R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"https://a.b/c","url":"https://a.b/d","signature":"s"}}})",
        R"({"url":"https://a.b/c","signature":"s"})",
        R"({"version":"1.4","url":"https://a.b/c","signature":"s"})",
        R"({"version":"V1.4.0","url":"https://a.b/c","signature":"s"})",
        R"({"version":140,"url":"https://a.b/c","signature":"s"})",
        R"({"version":"1.4.0","signature":"s"})",
        R"({"version":"1.4.0","url":"https://a.b/c"})",
        R"({"version":"1.4.0","url":"not a url","signature":"s"})",
        R"({"version":"1.4.0","url":"https://a.b/c","signature":7})",
        R"({"version":"1.4.0","notes":5,"url":"https://a.b/c","signature":"s"})",
        R"({"version":"1.4.0","pub_date":"yesterday","url":"https://a.b/c","signature":"s"})",
        R"({"version":"1.4.0","pub_date":"2024-02-30T00:00:00Z","url":"https://a.b/c","signature":"s"})",
        R"({"version":"1.4.0","platforms":[]})",
        R"({"version":"1.4.0","platforms":{"windows-x86_64":"https://a.b/c"}})",
        platforms_manifest("1.4.0") + "x",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_manifest(text)) << text;
    }
}

TEST(Manifest, AcceptsRfc3339DateTimes) {
    // Second 60 is allowed for leap seconds, and 29 February exists in 2024 but not in 2023. A
    // lower-case t is accepted; a missing offset, a dot without digits and hour 24 are not.
    EXPECT_TRUE(is_rfc3339_date_time("2024-02-29T23:59:60Z"));
    EXPECT_TRUE(is_rfc3339_date_time("2024-05-01t12:00:00-05:30"));
    EXPECT_FALSE(is_rfc3339_date_time("2023-02-29T00:00:00Z"));
    EXPECT_FALSE(is_rfc3339_date_time("2024-05-01T12:00:00"));
    EXPECT_FALSE(is_rfc3339_date_time("2024-05-01T12:00:00.Z"));
    EXPECT_FALSE(is_rfc3339_date_time("2024-05-01T24:00:00Z"));
}

} // namespace
} // namespace merrowtalk::plugins::updater
