/*
 * Turns the text of a release manifest into a checked ReleaseManifest and picks the installer for
 * one target out of it. Parsing stops at the first problem and returns it as an error, so a caller
 * holds either a manifest whose fields passed their checks or a message. The small helpers read
 * fixed digit positions for the date check and fetch single JSON fields. The installer is stored
 * in one of two forms, per platform or top-level, and the later lookup depends on which one was
 * filled.
 */
#include "plugins/updater/manifest.hpp"

#include "plugins/updater/url.hpp"
#include "support/strict_json.hpp"

namespace merrowtalk::plugins::updater {
namespace {

// The length test comes first, so a text that is too short yields false instead of a read past its
// end.
bool digits(std::string_view s, std::size_t from, std::size_t count) {
    if (from + count > s.size()) {
        return false;
    }
    for (std::size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// Expects positions that `digits` has already accepted, since it checks neither range nor
// characters. Callers pass at most four digits, so the result stays at or below 9999.
int number(std::string_view s, std::size_t from, std::size_t count) {
    int n = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        n = n * 10 + (s[i] - '0');
    }
    return n;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not, because a century must also divide by
// 400.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Keeps three outcomes apart: an error for a wrong type, an empty optional for a key that is
// absent or null, and the text otherwise. An empty string still counts as present.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>{};
    }
    if (!it->is_string()) {
        return make_error(std::string("\"") + key + "\" is not a string");
    }
    return std::optional<std::string>(it->get<std::string>());
}

// `where` opens each message, so the reader learns which platform entry is at fault. The URL is
// parsed only as a check; the text is stored just as the manifest wrote it.
Result<PlatformRelease> read_release(const nlohmann::json& object, const std::string& where) {
    auto url = object.find("url");
    auto signature = object.find("signature");
    if (url == object.end() || !url->is_string()) {
        return make_error(where + ": \"url\" is missing or not a string");
    }
    if (signature == object.end() || !signature->is_string()) {
        return make_error(where + ": \"signature\" is missing or not a string");
    }
    if (!parse_url(url->get<std::string>())) {
        return make_error(where + ": \"url\" is not an absolute URL");
    }
    return PlatformRelease{url->get<std::string>(), signature->get<std::string>()};
}

} // namespace

// The first 19 characters sit at fixed positions. Requiring 20 in all, the shortest form with a
// final "Z", makes every index up to 17 valid before it is read.
bool is_rfc3339_date_time(std::string_view s) {
    // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|±HH:MM)
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
        !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) ||
        s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
        return false;
    }
    int year = number(s, 0, 4);
    int month = number(s, 5, 2);
    int day = number(s, 8, 2);
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes the table. For 2023-02-29 the limit is 28 + 0 and the
    // day is refused; for 2024-02-29 it is 28 + 1 and passes.
    if (month < 1 || month > 12 || day < 1 ||
        day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) {
        return false;
    }
    // Second 60 is allowed because RFC 3339 permits leap seconds.
    if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) {
        return false;
    }
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
        }
        // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
        if (i == start) {
            return false;
        }
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        return i + 1 == s.size();
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        // Sign, two digits, colon and two digits make six characters, and they must end the text.
        // The length is compared first, which keeps s[i + 3] in range.
        return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
               number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
    }
    return false;
}

Result<ReleaseManifest> parse_manifest(std::string_view text) {
    auto parsed = support::parse_strict_json(text);
    if (!parsed) {
        return make_error("the manifest is not valid JSON: " + parsed.error());
    }
    const nlohmann::json& root = *parsed;
    if (!root.is_object()) {
        return make_error("the manifest is not a JSON object");
    }

    ReleaseManifest manifest;
    auto version = root.find("version");
    if (version == root.end() || !version->is_string()) {
        return make_error("the manifest's \"version\" is missing or not a string");
    }
    // The view points into the parsed document, which lives until the function returns. Taking it
    // from a temporary copy of the string would leave it dangling.
    std::string_view version_text = version->get_ref<const std::string&>();
    while (!version_text.empty() && version_text.front() == 'v') {
        version_text.remove_prefix(1);
    }
    auto semver = support::SemVer::parse(version_text);
    if (!semver) {
        return make_error("the manifest's \"version\" is not a semantic version");
    }
    manifest.version = std::move(*semver);

    auto notes = optional_text(root, "notes");
    if (!notes) {
        return make_error(notes.error());
    }
    manifest.notes = std::move(*notes);
    auto pub_date = optional_text(root, "pub_date");
    if (!pub_date) {
        return make_error(pub_date.error());
    }
    if (pub_date->has_value() && !is_rfc3339_date_time(**pub_date)) {
        return make_error("the manifest's \"pub_date\" is not an RFC 3339 date-time");
    }
    manifest.pub_date = std::move(*pub_date);

    // The mere presence of "platforms" selects this form, and any top-level "url" and "signature"
    // are then not read. A null value is an error here, unlike for the optional texts.
    if (auto platforms = root.find("platforms"); platforms != root.end()) {
        if (!platforms->is_object()) {
            return make_error("the manifest's \"platforms\" is not an object");
        }
        std::vector<std::pair<std::string, PlatformRelease>> entries;
        // One bad entry fails the whole manifest, even when it belongs to a target the caller will
        // not ask for.
        for (const auto& [target, entry] : platforms->items()) {
            if (!entry.is_object()) {
                return make_error("platform \"" + target + "\" is not an object");
            }
            auto release = read_release(entry, "platform \"" + target + "\"");
            if (!release) {
                return make_error(release.error());
            }
            entries.emplace_back(target, std::move(*release));
        }
        manifest.platforms = std::move(entries);
    } else {
        auto release = read_release(root, "the manifest");
        if (!release) {
            return make_error(release.error());
        }
        manifest.top_level = std::move(*release);
    }
    return manifest;
}

Result<PlatformRelease> ReleaseManifest::release_for(std::string_view target) const {
    // An engaged but empty list still counts as the platform form, so the lookup fails rather than
    // falling through to the top-level installer. Names must match exactly, case included.
    if (platforms) {
        for (const auto& [name, release] : *platforms) {
            if (name == target) {
                return release;
            }
        }
        return make_error("the manifest has no installer for \"" + std::string(target) + "\"");
    }
    if (top_level) {
        return *top_level;
    }
    return make_error("the manifest has no installer");
}

} // namespace merrowtalk::plugins::updater
