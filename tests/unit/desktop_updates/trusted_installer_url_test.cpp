/*
 * Runs is_trusted_installer_url over a table of URLs, each with the version on offer and the
 * expected verdict. A URL is first read the way a browser reads it, and the parts that result are
 * then compared strictly: https on its default port, the exact update host, no credentials, query
 * or fragment, and a path made of the downloads folder and the file name for that very version.
 * Spelling that disappears in the reading is therefore accepted, while a difference that survives
 * it is refused.
 */
#include "desktop_updates/trusted_installer_url.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::updates {
namespace {

// Given in lower case and without scheme or port. The row with capitals in its host must still
// match it.
constexpr const char* host = "updates.merrowtalk.org";

// The version belongs to the row because the file name has to carry it: a file for 1.3.0 is
// refused when 1.4.0 is on offer.
struct UrlCase {
    std::string url;
    std::string version;
    bool trusted;
};

TEST(TrustedInstallerUrl, AcceptsOnlyTheInstallerPathOnTheUpdateHost) {
    // Also the base of the query and fragment rows. Adding a bare "?" or "#" is enough for a
    // refusal, even with nothing after it.
    const std::string good =
        "https://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run";
    // Dot segments are resolved before the path is compared: in /files/%2E%2e/downloads/ the
    // encoded dots count as "..", which removes "files" and leaves /downloads/. Inside a file name
    // %2E stays encoded, so 1%2E4.0 is not 1.4.0 and fails. An empty port or empty credentials
    // vanish in the reading, but a user name or a password alone remains and is refused. Path and
    // version are compared with case, so "RC.1" does not match "rc.1", whereas scheme and host are
    // not. A trailing dot after the host makes it another host, and a doubled or trailing slash
    // another path.
    const UrlCase cases[] = {
        {good, "1.4.0", true},
        // What a browser reads the same way.
        {"https://updates.merrowtalk.org:443/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         true},
        {"HTTPS://Updates.MerrowTalk.ORG/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         true},
        {"https://updates.merrowtalk.org:/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         true},
        {"https://@updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         true},
        {"https://:@updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         true},
        {"https://updates.merrowtalk.org/files/../downloads/Merrowtalk_1.4.0_x86_64-setup.run",
         "1.4.0", true},
        {"https://updates.merrowtalk.org/files/%2E%2e/downloads/Merrowtalk_1.4.0_x86_64-setup.run",
         "1.4.0", true},
        {"https:\\\\updates.merrowtalk.org\\downloads\\Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         true},
        {"  https://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run\n", "1.4.0",
         true},
        // The backslash ends the host: what follows is path (curl reads it otherwise, and is
        // handed the URL as read here, see the download).
        {"https://updates.merrowtalk.org\\@evil.example/../downloads/"
         "Merrowtalk_1.4.0_x86_64-setup.run",
         "1.4.0", true},
        {"https://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0-rc.1+b7_x86_64-setup.run",
         "1.4.0-rc.1+b7", true},
        // Scheme, host and port.
        {"http://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"ftp://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org:8443/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org:80/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://cdn.updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org.evil.example/downloads/Merrowtalk_1.4.0_x86_64-setup.run",
         "1.4.0", false},
        {"https://updates.merrowtalk.org./downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://evil.example/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0", false},
        // Credentials, query and fragment.
        {"https://user@updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://:secret@updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run",
         "1.4.0", false},
        {"https://updates.merrowtalk.org@evil.example/downloads/Merrowtalk_1.4.0_x86_64-setup.run",
         "1.4.0", false},
        {good + "?", "1.4.0", false},
        {good + "?a=1", "1.4.0", false},
        {good + "#", "1.4.0", false},
        {good + "#top", "1.4.0", false},
        // Path.
        {"https://updates.merrowtalk.org/downloads/merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0-RC.1_x86_64-setup.run",
         "1.4.0-rc.1", false},
        {"https://updates.merrowtalk.org/downloads/Merrowtalk_1.3.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org/downloads/Merrowtalk_v1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org/Downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run/", "1.4.0",
         false},
        {"https://updates.merrowtalk.org//downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0",
         false},
        {"https://updates.merrowtalk.org/downloads/Merrowtalk_1%2E4.0_x86_64-setup.run", "1.4.0",
         false},
        // Another platform's installer.
        {"https://updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x64-setup.exe", "1.4.0", false},
        // Not URLs.
        {"", "1.4.0", false},
        {"/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0", false},
        {"updates.merrowtalk.org/downloads/Merrowtalk_1.4.0_x86_64-setup.run", "1.4.0", false},
        {"https://", "1.4.0", false},
    };
    // The URL is printed on failure, as the rows have no names of their own.
    for (const auto& c : cases) {
        EXPECT_EQ(is_trusted_installer_url(c.url, c.version, host), c.trusted) << c.url;
    }
}

TEST(TrustedInstallerUrl, NeedsAnUpdateHost) {
    // Three slashes leave no host between scheme and path. Such a URL must be refused and must not
    // pass because there is nothing to compare.
    EXPECT_FALSE(is_trusted_installer_url("https:///downloads/Merrowtalk_1.4.0_x86_64-setup.run",
                                          "1.4.0", ""));
}

} // namespace
} // namespace merrowtalk::updates
