#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace merrowtalk::net {

// What names one cookie: two cookies of the same key are one, the later in place of the earlier.
// Its views point into the text of the cookie it was taken from.
struct CookieKey {
    std::string_view domain;
    bool subdomains = false;
    std::string_view path;
    std::string_view name;

    bool operator<(const CookieKey& other) const {
        return std::tie(domain, subdomains, path, name) <
               std::tie(other.domain, other.subdomains, other.path, other.name);
    }
    bool operator==(const CookieKey&) const = default;
};

// One cookie in curl's Netscape form: domain (after an "#HttpOnly_" mark and a "." when it
// serves subdomains), subdomains, path, secure, expiry, name and value, tab-separated. Held as
// the line curl itself would list for it (the domain in lower case, the flags as TRUE or FALSE),
// so two cookies are equal exactly when their lines are. Copies share the text.
class CookieLine {
public:
    // None for a line of another shape: not seven fields, a control character, an expiry that is
    // not a number, no domain, or a path that does not start with "/".
    static std::optional<CookieLine> parse(std::string_view line);

    const std::string& text() const { return *text_; }
    std::string_view domain() const { return domain_; }
    bool subdomains() const { return subdomains_; }
    std::string_view path() const { return path_; }
    bool secure() const { return secure_; }
    // Unix seconds; 0 for a cookie that ends with the session.
    long long expiry() const { return expiry_; }
    std::string_view name() const { return name_; }
    std::string_view value() const { return value_; }

    CookieKey key() const { return {domain_, subdomains_, path_, name_}; }
    bool lasting() const { return expiry_ != 0; }
    bool alive(long long now) const { return expiry_ == 0 || expiry_ > now; }
    // Whether the jar keeps a cookie of this size (see cookie_limits.hpp).
    bool within_limits() const;

    bool operator==(const CookieLine& other) const { return text() == other.text(); }

private:
    CookieLine() = default;

    std::shared_ptr<const std::string> text_;
    std::string_view domain_;
    std::string_view path_;
    std::string_view name_;
    std::string_view value_;
    bool subdomains_ = false;
    bool secure_ = false;
    long long expiry_ = 0;
};

} // namespace merrowtalk::net
