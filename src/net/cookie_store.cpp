#include "net/cookie_store.hpp"

#include "net/cookie_limits.hpp"

#include <algorithm>

namespace merrowtalk::net {
namespace {

// What curl sends of a jar: at most 150 cookies, in its own order, and it stops at the first
// that would take its request head to 8190 bytes. Before the cookies the head holds the URL and
// little else (the method, the protocol, Host, Accept, Accept-Encoding, "Cookie: ").
constexpr std::size_t curl_cookies_sent = 150;
constexpr std::size_t curl_head_limit = 8190;
constexpr std::size_t head_besides_url = 512;
// Cookies that a hop's jar holds although curl does not send them, so that its response may
// replace or remove them. Curl's jar takes each cookie in time that grows with the cookies it
// holds (180 take half a millisecond), so these are few: the most recently used.
constexpr std::size_t reach_cookies = 30;
constexpr std::size_t reach_bytes = 16u << 10;

bool is_ip_address(std::string_view host) {
    return host.starts_with('[') || std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= '0' && c <= '9') || c == '.';
           });
}

// Curl's reading of a cookie's path against a request's: a trailing "/" and quotes around it do
// not count, a path that does not start with "/" is "/", and a request path matches a cookie path
// that it equals or that it continues with "/".
bool path_matches(std::string_view cookie_path, std::string_view request_path) {
    if (cookie_path.starts_with('"')) {
        cookie_path.remove_prefix(1);
    }
    if (cookie_path.ends_with('"')) {
        cookie_path.remove_suffix(1);
    }
    if (!cookie_path.starts_with('/')) {
        return true;
    }
    if (cookie_path.ends_with('/')) {
        cookie_path.remove_suffix(1);
    }
    if (cookie_path.size() <= 1) {
        return true;
    }
    request_path = request_path.substr(0, request_path.find('?'));
    if (!request_path.starts_with('/')) {
        request_path = "/";
    }
    return request_path.starts_with(cookie_path) &&
           (request_path.size() == cookie_path.size() || request_path[cookie_path.size()] == '/');
}

// "name=value" and the "; " before it.
std::size_t sent_bytes(const CookieLine& cookie) {
    return cookie.name().size() + cookie.value().size() + 3;
}

} // namespace

std::size_t CookieStore::count_for(std::string_view domain) const {
    auto it = domains_.find(domain);
    return it == domains_.end() ? 0 : it->second.size();
}

void CookieStore::touch(Entry& entry) {
    by_use_.erase(entry.used);
    entry.used = ++clock_;
    by_use_.emplace(entry.used, &entry);
}

void CookieStore::erase(Entries::iterator it) {
    Entry& entry = it->second;
    auto domain = domains_.find(entry.cookie.domain());
    if (domain != domains_.end()) {
        auto& list = domain->second;
        auto at = std::find(list.begin(), list.end(), &entry);
        if (at != list.end()) {
            *at = list.back();
            list.pop_back();
        }
        if (list.empty()) {
            domains_.erase(domain);
        }
    }
    by_use_.erase(entry.used);
    if (entry.cookie.lasting()) {
        by_expiry_.erase(ByExpiry{entry.cookie.expiry(), entry.serial, &entry});
    }
    entries_.erase(it);
}

void CookieStore::evict_from(const std::string& domain, long long now) {
    auto it = domains_.find(domain);
    if (it == domains_.end() || it->second.empty()) {
        return;
    }
    const auto& list = it->second;
    auto expired = std::find_if(list.begin(), list.end(),
                                [now](const Entry* e) { return !e->cookie.alive(now); });
    const Entry* victim =
        expired != list.end()
            ? *expired
            : *std::min_element(list.begin(), list.end(),
                                [](const Entry* a, const Entry* b) { return a->used < b->used; });
    erase(*victim);
}

void CookieStore::evict_one(long long now) {
    if (!by_expiry_.empty() && by_expiry_.begin()->expiry <= now) {
        erase(*by_expiry_.begin()->entry);
    } else if (!by_use_.empty()) {
        erase(*by_use_.begin()->second);
    }
}

bool CookieStore::put(const CookieLine& cookie, long long now) {
    if (!cookie.within_limits()) {
        return false;
    }
    auto it = entries_.find(cookie.key());
    if (!cookie.alive(now)) {
        if (it == entries_.end()) {
            return false;
        }
        erase(it);
        return true;
    }
    if (it != entries_.end()) {
        Entry& entry = it->second;
        const bool changed = !(entry.cookie == cookie);
        if (changed) {
            if (entry.cookie.lasting()) {
                by_expiry_.erase(ByExpiry{entry.cookie.expiry(), entry.serial, &entry});
            }
            // The key's views must point into the cookie that stays; the entry keeps its place
            // in memory.
            auto node = entries_.extract(it);
            node.mapped().cookie = cookie;
            node.key() = node.mapped().cookie.key();
            entries_.insert(std::move(node));
            if (entry.cookie.lasting()) {
                by_expiry_.insert(ByExpiry{entry.cookie.expiry(), entry.serial, &entry});
            }
        }
        touch(entry);
        return changed;
    }
    auto [at, inserted] = entries_.emplace(cookie.key(), Entry{cookie, ++clock_, ++serials_});
    Entry& entry = at->second;
    const std::string domain(cookie.domain());
    auto& list = domains_[domain];
    list.push_back(&entry);
    by_use_.emplace(entry.used, &entry);
    if (cookie.lasting()) {
        by_expiry_.insert(ByExpiry{cookie.expiry(), entry.serial, &entry});
    }
    if (list.size() > max_cookies_per_domain) {
        evict_from(domain, now);
    }
    while (entries_.size() > max_cookies) {
        evict_one(now);
    }
    return true;
}

bool CookieStore::remove(const CookieKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return false;
    }
    erase(it);
    return true;
}

bool CookieStore::apply(const CookieChanges& changes, long long now) {
    bool changed = false;
    for (const auto& [key, cookie] : changes.removed_) {
        changed = remove(key) || changed;
    }
    for (const auto& cookie : changes.sets_.cookies()) {
        changed = put(cookie, now) || changed;
    }
    return changed;
}

std::vector<CookieLine> CookieStore::for_hop(const HopRequest& request, long long now,
                                             const CookieChanges* pending) {
    struct Candidate {
        Entry* entry;
        bool pending;
    };
    std::vector<Candidate> candidates;
    const bool ip = is_ip_address(request.host);
    auto gather = [&](const CookieStore& store, bool from_pending, std::string_view domain) {
        auto it = store.domains_.find(domain);
        if (it == store.domains_.end()) {
            return;
        }
        const bool own_host = domain == request.host;
        for (Entry* entry : it->second) {
            const CookieLine& cookie = entry->cookie;
            if (!cookie.alive(now) || (!own_host && (ip || !cookie.subdomains())) ||
                (!from_pending && pending != nullptr && pending->covers(cookie.key()))) {
                continue;
            }
            candidates.push_back({entry, from_pending});
        }
    };
    // The host and every domain above it.
    for (std::string_view domain = request.host; !domain.empty();) {
        gather(*this, false, domain);
        if (pending != nullptr) {
            gather(pending->sets_, true, domain);
        }
        const std::size_t dot = domain.find('.');
        domain = ip || dot == std::string_view::npos ? std::string_view() : domain.substr(dot + 1);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.pending != b.pending ? a.pending : a.entry->used > b.entry->used;
    });

    // Curl sends secure cookies to HTTPS and to this machine.
    const bool secure = request.https || request.host == "localhost" ||
                        request.host == "127.0.0.1" || request.host == "[::1]";
    const std::size_t head = head_besides_url + request.url_bytes + 1;
    std::size_t room = head < curl_head_limit ? curl_head_limit - head : 0;
    std::vector<CookieLine> sent;
    std::vector<CookieLine> reached;
    std::vector<Entry*> used;
    std::size_t reached_bytes = 0;
    for (const auto& candidate : candidates) {
        const CookieLine& cookie = candidate.entry->cookie;
        if ((secure || !cookie.secure()) && path_matches(cookie.path(), request.path)) {
            // One that does not fit stays out of the hop's jar altogether: there curl could
            // send it in place of another.
            if (sent.size() < curl_cookies_sent && sent_bytes(cookie) <= room) {
                room -= sent_bytes(cookie);
                sent.push_back(cookie);
                if (!candidate.pending) {
                    used.push_back(candidate.entry);
                }
            }
        } else if (reached.size() < reach_cookies &&
                   reached_bytes + cookie.text().size() <= reach_bytes) {
            reached_bytes += cookie.text().size();
            reached.push_back(cookie);
        }
    }
    // Least recent first, so that those sent keep their order among themselves.
    std::reverse(used.begin(), used.end());
    for (Entry* entry : used) {
        touch(*entry);
    }
    sent.insert(sent.end(), reached.begin(), reached.end());
    return sent;
}

std::vector<CookieLine> CookieStore::cookies() const {
    std::vector<CookieLine> cookies;
    cookies.reserve(by_use_.size());
    for (const auto& [used, entry] : by_use_) {
        cookies.push_back(entry->cookie);
    }
    return cookies;
}

std::vector<CookieLine> CookieStore::lasting(long long now) const {
    std::vector<CookieLine> cookies;
    for (const auto& [used, entry] : by_use_) {
        if (entry->cookie.lasting() && entry->cookie.alive(now)) {
            cookies.push_back(entry->cookie);
        }
    }
    return cookies;
}

void CookieChanges::set(const CookieLine& cookie, long long now) {
    removed_.erase(cookie.key());
    (void)sets_.put(cookie, now);
}

void CookieChanges::remove(const CookieLine& cookie, bool shared) {
    (void)sets_.remove(cookie.key());
    if (shared) {
        removed_.erase(cookie.key());
        removed_.emplace(cookie.key(), cookie);
    }
}

} // namespace merrowtalk::net
