#pragma once

#include "net/cookie_line.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::net {

class CookieChanges;

// A request, as far as the choice of its cookies goes.
struct HopRequest {
    std::string_view host; // lower case
    std::string_view path; // the URL's path, as curl reads it
    bool https = false;
    // The whole URL's length: curl's request head carries it before the cookies.
    std::size_t url_bytes = 0;
};

// Cookies in memory, within the limits of cookie_limits.hpp: a cookie larger than they allow is
// not kept, and beyond a domain's count or the whole count the least recently used cookie goes,
// an expired one before any. No operation costs more than a domain's worth of cookies besides
// logarithmic steps: none goes over the whole jar but `lasting`. Not thread-safe.
class CookieStore {
public:
    CookieStore() = default;
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;
    CookieStore(CookieStore&&) = default;
    CookieStore& operator=(CookieStore&&) = default;
    ~CookieStore() = default;

    // Keeps `cookie` as the most recently used, in place of the one of its key; a cookie that has
    // expired by `now` removes that one instead. True when the cookies changed.
    bool put(const CookieLine& cookie, long long now);
    bool remove(const CookieKey& key);
    bool contains(const CookieKey& key) const { return entries_.contains(key); }
    // Brings in what a request's hops changed. True when the cookies changed.
    bool apply(const CookieChanges& changes, long long now);

    // The cookies that a hop's own jar in curl starts with. First those that the request sends,
    // most recently used first and no more than curl sends of a jar (it takes the oldest 150 and
    // stops at the first that overflows its request head, so it is given only what fits); these
    // count as used. Then, within a bound, the host's other cookies that curl does not send to
    // this path but that its response may replace or remove. `pending`: what the request's
    // earlier hops changed, which stands above the jar's own cookies.
    std::vector<CookieLine> for_hop(const HopRequest& request, long long now,
                                    const CookieChanges* pending = nullptr);

    // The lasting cookies still alive at `now`, least recently used first.
    std::vector<CookieLine> lasting(long long now) const;
    // All cookies, least recently used first.
    std::vector<CookieLine> cookies() const;

    std::size_t size() const { return entries_.size(); }
    std::size_t count_for(std::string_view domain) const;

private:
    struct Entry {
        CookieLine cookie;
        std::uint64_t used = 0;   // unique; the higher, the more recent
        std::uint64_t serial = 0; // unique for the entry's life
    };
    struct ByExpiry {
        long long expiry = 0;
        std::uint64_t serial = 0;
        Entry* entry = nullptr;
        bool operator<(const ByExpiry& other) const {
            return expiry != other.expiry ? expiry < other.expiry : serial < other.serial;
        }
    };
    using Entries = std::map<CookieKey, Entry>;

    void touch(Entry& entry);
    void erase(Entries::iterator it);
    void erase(const Entry& entry) { erase(entries_.find(entry.cookie.key())); }
    // Makes room in `domain`, or in the whole jar.
    void evict_from(const std::string& domain, long long now);
    void evict_one(long long now);

    // Each key's views point into its own entry's cookie.
    Entries entries_;
    std::map<std::string, std::vector<Entry*>, std::less<>> domains_;
    std::map<std::uint64_t, Entry*> by_use_;
    std::set<ByExpiry> by_expiry_; // lasting cookies only
    std::uint64_t clock_ = 0;
    std::uint64_t serials_ = 0;
};

// What the hops of one request did to their jars. It goes from hop to hop and reaches the shared
// jar only with the request's final response, so that a request refused at any hop changes
// nothing. Bounded as a jar is.
class CookieChanges {
public:
    // A hop's response left `cookie` in its jar, new or changed.
    void set(const CookieLine& cookie, long long now);
    // A hop's response removed `cookie`; `shared`: the shared jar holds a cookie of its key.
    void remove(const CookieLine& cookie, bool shared);
    bool empty() const { return sets_.size() == 0 && removed_.empty(); }

private:
    friend class CookieStore;

    bool covers(const CookieKey& key) const {
        return sets_.contains(key) || removed_.contains(key);
    }

    CookieStore sets_;
    // Each key's views point into its own cookie.
    std::map<CookieKey, CookieLine> removed_;
};

} // namespace merrowtalk::net
