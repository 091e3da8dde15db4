/*
 * Answers GET and HEAD requests on the loopback addresses from an asset table, and decides which
 * URLs point at that same origin. A request head passes the Host, method and target checks, is
 * resolved to an asset key, and ends as a short text error, the stored Brotli stream, a page sent
 * with its policy, or a body decoded while the socket takes it. An asset whose facts are not known
 * yet gives a deferred answer, after which the request runs through the same steps again. The
 * plugin binds first, then gives the answers their port, then starts the server. When binding
 * fails it keeps a flag instead, and URLs of that origin are refused from then on.
 */
#include "plugins/asset_server.hpp"

#include "context/app_context.hpp"
#include "context/asset_resolver.hpp"
#include "context/decoded_assets.hpp"
#include "support/log.hpp"
#include "support/percent.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <limits>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace merrowtalk::plugins {
namespace {

using net::Answer;
using net::list_elements;
using net::RequestHead;
using net::trim_ows;

// False when this machine has no IPv6 loopback (no IPv6 support, or ::1 not configured).
bool ipv6_loopback_available() {
    // Probes with a throwaway socket bound to port 0, so the result depends on the address and not
    // on whether some port is in use.
    const int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = 0;
    const bool ok = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(sock);
    // Any other bind error counts as available: the caller then tries to listen on ::1 and treats
    // a failure there as a refusal, where a false here would skip the address silently.
    return ok || (error != EADDRNOTAVAIL && error != EAFNOSUPPORT);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A run of digits as a number, saturating; none when `s` is empty or holds anything else.
std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        // The limit is tested before multiplying, so the sum never wraps. With n =
        // 1844674407370955161, a next digit 5 still fits and gives exactly the maximum, while 6
        // saturates. Once saturated, n stays at the maximum for the digits that follow, but a
        // later non-digit still makes the whole text invalid.
        n = n > (std::numeric_limits<std::uint64_t>::max() - d) / 10
                ? std::numeric_limits<std::uint64_t>::max()
                : n * 10 + d;
    }
    return n;
}

// Decides the status in answer(): ours goes on, foreign gets 421, malformed gets 400.
enum class HostMatch { ours, foreign, malformed };

// The Host field against this server's names. A rebinding attack reaches us under a foreign
// name; one that is not even a host is malformed.
HostMatch match_host(std::string_view value, std::uint16_t port) {
    // Splits the value into a host, brackets included, and a rest that is empty or starts with the
    // port's colon: "[::1]:44548" becomes "[::1]" and ":44548".
    std::string_view host = value;
    std::string_view rest;
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) {
            return HostMatch::malformed;
        }
        host = value.substr(0, close + 1);
        rest = value.substr(close + 1);
        // Size 2 is the empty "[]". The brackets' content is checked by its characters alone, not
        // parsed as an address, so "[1]" passes here and ends as foreign.
        if (host.size() == 2 ||
            host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.vV") !=
                std::string_view::npos) {
            return HostMatch::malformed;
        }
    } else {
        // Cuts at the first colon, so an IPv6 address without brackets such as "::1" has an empty
        // host and is malformed.
        const std::size_t colon = value.find(':');
        host = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
        if (host.empty()) {
            return HostMatch::malformed;
        }
        for (const char c : host) {
            const bool alnum =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && std::string_view("-._~%!$&'()*+,;=").find(c) == std::string_view::npos) {
                return HostMatch::malformed;
            }
        }
    }
    // Stays unset for both "localhost" and "localhost:", which are well formed but name no port.
    std::optional<std::uint64_t> given;
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return HostMatch::malformed;
        }
        if (rest.size() > 1) {
            given = digits(rest.substr(1));
            if (!given) {
                return HostMatch::malformed;
            }
        }
    }
    const std::string name = net::lower_ascii(host);
    const bool our_name = name == "localhost" || name == "127.0.0.1" || name == "[::1]";
    // An unset port equals no number, so a Host without a port is foreign even when the server
    // listens on 80. A port too large for 16 bits is compared at 64 bits and cannot wrap round to
    // a match.
    return our_name && given == port ? HostMatch::ours : HostMatch::foreign;
}

// True when the Accept-Encoding fields accept "br" with a weight above zero, by name or through
// "*". No field at all is taken as identity only: nothing is sent that the client did not ask for.
bool accepts_brotli(const RequestHead& head) {
    // An entry for "br" overrides "*" whatever their order: "br;q=0, *" refuses Brotli and "*;q=0,
    // br" accepts it. Among several "br" entries, one with a weight above zero is enough.
    std::optional<bool> named;
    bool any = false;
    for (const std::string_view value : head.values("accept-encoding")) {
        for (const std::string_view element : list_elements(value)) {
            const std::size_t semicolon = element.find(';');
            const std::string coding = net::lower_ascii(trim_ows(element.substr(0, semicolon)));
            bool weighted = true;
            if (semicolon != std::string_view::npos) {
                const std::string_view parameter = trim_ows(element.substr(semicolon + 1));
                // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
                if (parameter.size() < 3 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
                    parameter[1] != '=' || parameter.size() > 7) {
                    // A parameter that is no readable weight counts as zero, so the client falls
                    // back to decoded bytes. The size bounds admit "q=0" up to "q=0.123", which
                    // also keeps the indexing below within the text.
                    weighted = false;
                } else {
                    const std::string_view q = parameter.substr(2);
                    const bool well_formed =
                        (q[0] == '0' || q[0] == '1') &&
                        (q.size() == 1 || (q[1] == '.' && q.substr(2).find_first_not_of(
                                                              q[0] == '1' ? "0" : "0123456789") ==
                                                              std::string_view::npos));
                    // A weight is above zero when some character is neither '0' nor '.': "0.000"
                    // fails and "0.001" passes.
                    weighted = well_formed && q.find_first_not_of("0.") != std::string_view::npos;
                }
            }
            if (coding == "br") {
                named = named.value_or(false) || weighted;
            } else if (coding == "*") {
                any = any || weighted;
            }
        }
    }
    return named.value_or(any);
}

// Both ends are inclusive, so a range holds last - first + 1 bytes, and an empty one cannot be
// expressed.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// `requested` counts every range asked for, including those outside the asset. That lets the
// caller tell a single range that cannot be met (416) from a field naming several (the whole
// asset).
struct RangeRequest {
    std::size_t requested = 0;
    std::vector<ByteRange> satisfiable; // clamped to the asset, in the order asked
};

// A Range field over `size` bytes; none when it cannot be read (the whole asset then goes out).
std::optional<RangeRequest> read_range(std::string_view value, std::uint64_t size) {
    // One unreadable range discards the whole field, whereas a readable one that lies outside the
    // asset is just left out of the result.
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos ||
        !net::iequals(trim_ows(value.substr(0, equals)), "bytes")) {
        return std::nullopt;
    }
    const auto texts = list_elements(value.substr(equals + 1));
    if (texts.empty()) {
        return std::nullopt;
    }
    RangeRequest request{texts.size(), {}};
    std::vector<ByteRange>& satisfiable = request.satisfiable;
    for (const std::string_view text : texts) {
        const std::size_t dash = text.find('-');
        if (dash == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view first_text = text.substr(0, dash);
        const std::string_view last_text = text.substr(dash + 1);
        if (first_text.empty()) {
            const auto suffix = digits(last_text);
            if (!suffix) {
                return std::nullopt;
            }
            // A suffix counts from the end: over 2000 bytes, "-500" gives 1500 to 1999, and
            // "-5000" is cut to 0 to 1999. "-0" and any suffix of an empty asset are readable but
            // select nothing; the size test also keeps size - 1 from wrapping.
            if (*suffix > 0 && size > 0) {
                satisfiable.push_back({size - std::min(*suffix, size), size - 1});
            }
            continue;
        }
        const auto first = digits(first_text);
        // An open end such as "500-" is taken as the largest number and cut to the asset's last
        // byte below.
        const auto last =
            last_text.empty()
                ? std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())
                : digits(last_text);
        // A reversed range such as "5-2" makes the field unreadable, not unsatisfiable.
        if (!first || !last || *last < *first) {
            return std::nullopt;
        }
        // Passing this test means that size is at least 1, so size - 1 cannot wrap. Over 1000
        // bytes, "900-5000" becomes 900 to 999, and "1000-" selects nothing.
        if (*first < size) {
            satisfiable.push_back({*first, std::min(*last, size - 1)});
        }
    }
    return request;
}

} // namespace

AssetAnswers::AssetAnswers(std::shared_ptr<const context::AssetTable> table,
                           std::vector<context::CspDirective> csp, bool rewrite_policy,
                           std::size_t cache_bytes)
    : table_(std::move(table)), csp_(std::move(csp)), rewrite_policy_(rewrite_policy) {
    context::DecodedAssets::Options options;
    options.cache_bytes = cache_bytes;
    // Pages go out rewritten with their policy, whole: small, and kept decoded so that loading a
    // window never waits for another client's decoding.
    options.keep_whole = [policy = !csp_.empty()](std::string_view key) {
        return policy && ends_with(key, ".html");
    };
    // Without a table the decoder gets no entries; answer() then returns 404 before anything
    // reaches for the table.
    decoded_ = std::make_shared<context::DecodedAssets>(
        table_ ? table_->iterate() : std::span<const context::AssetEntry>(), std::move(options));
}

// The Host is judged before the method and the path, so a foreign name gets the same 421 whether
// or not an asset exists.
Answer AssetAnswers::answer(const RequestHead& head) {
    const std::uint16_t port = port_;
    const auto hosts = head.values("host");
    if (hosts.size() != 1) {
        return net::text_answer(400, hosts.empty() ? "the request has no Host"
                                                   : "the request has more than one Host");
    }
    switch (match_host(hosts.front(), port)) {
    case HostMatch::malformed:
        return net::text_answer(400, "malformed Host");
    case HostMatch::foreign:
        return net::text_answer(421, "this server answers for localhost:" + std::to_string(port) +
                                         " only");
    case HostMatch::ours:
        break;
    }
    if (head.method != "GET" && head.method != "HEAD") {
        Answer refused = net::text_answer(405, "method not allowed");
        refused.add_header("Allow", "GET, HEAD");
        return refused;
    }
    if (head.target.front() != '/') {
        return net::text_answer(400, "the request target must be a path");
    }
    if (!table_) {
        return net::text_answer(404, "asset not found: " + head.target);
    }
    const std::string_view target = head.target;
    // The query and fragment play no part in the lookup: "/index.html?v=2" is resolved as
    // "/index.html". With neither present, substr() takes the whole target.
    const auto key =
        context::resolve_asset_key(*table_, target.substr(0, target.find_first_of("?#")));
    if (!key) {
        return net::text_answer(404, key.error());
    }
    return asset(head, *key);
}

namespace {

// The body of an answer cut from an asset's decoded content, read as the socket takes it. The
// decoding is asked for only once the body is wanted: an answer to HEAD, or one given up before
// its turn, costs none.
class DecodedBody : public net::BodySource {
public:
    DecodedBody(std::shared_ptr<context::DecodedAssets> decoded, const context::AssetEntry& entry,
                std::uint64_t first, std::uint64_t length)
        : decoded_(std::move(decoded)), entry_(entry), first_(first), length_(length) {}

    // `offset` counts from the start of this answer's body, and first_ turns it into a position in
    // the asset: for the range 500 to 999, offset 100 reads asset byte 600. The reader is made on
    // the first call and kept for the later ones.
    Next next(std::uint64_t offset, net::Wake wake) override {
        if (!reader_) {
            reader_ = decoded_->read(entry_, first_, length_);
        }
        auto got = reader_->next(first_ + offset, std::move(wake));
        switch (got.outcome) {
        case context::DecodedAssets::Reader::Outcome::ready:
            return {Outcome::ready, {std::move(got.piece.keep), got.piece.bytes}};
        case context::DecodedAssets::Reader::Outcome::waiting:
            return {Outcome::waiting, {}};
        case context::DecodedAssets::Reader::Outcome::failed:
            break;
        }
        return {Outcome::failed, {}};
    }

private:
    std::shared_ptr<context::DecodedAssets> decoded_;
    // A reference into the asset table, which this object does not keep alive by itself.
    const context::AssetEntry& entry_;
    std::uint64_t first_;
    std::uint64_t length_;
    // Dropped before `decoded_`, which it reads.
    std::unique_ptr<context::DecodedAssets::Reader> reader_;
};

} // namespace

Answer AssetAnswers::asset(const RequestHead& head, const std::string& key) {
    const context::AssetEntry* entry = table_->assets.find(key);
    if (entry == nullptr) {
        return net::text_answer(404, "asset not found: " + key);
    }
    // Nothing of an asset goes out before its stream has been looked at: this request is served
    // again once it has.
    const auto waiting_for_look = [decoded = decoded_, entry] {
        // Captures its own share of the decoder, but `entry` as a plain pointer, so the table must
        // still exist when the subscription is made.
        return Answer::later([decoded, entry](net::Wake wake) -> Answer::Subscription {
            return decoded->when_looked_at(*entry, std::move(wake));
        });
    };
    const auto facts = decoded_->facts(*entry);
    if (!facts) {
        return waiting_for_look();
    }
    if (!facts->sound) {
        return net::text_answer(500, "asset cannot be read: " + key);
    }
    const std::string_view type = context::content_type_for(key);
    const bool page_policy = ends_with(key, ".html") && !csp_.empty();
    // Ranges are taken on GET only. Without validators of ours, no If-Range can match: such a
    // request gets the whole asset. So does one whose range cannot be read, or that names several
    // (which would need a multipart answer): the whole asset is as good an answer, and a client
    // that takes Brotli then gets the stored stream.
    const auto range_fields = head.values("range");
    // Takes the size as an argument because it runs twice: on the decoded size to choose the
    // encoding, and on the final size once a page may have been rewritten. If rewriting grows a
    // page from 1000 to 1200 bytes, "bytes=1100-" selects nothing the first time and 1100 to 1199
    // the second.
    const auto range_of = [&](std::uint64_t size) -> std::optional<RangeRequest> {
        if (head.method != "GET" || range_fields.size() != 1 || !head.values("if-range").empty()) {
            return std::nullopt;
        }
        auto range = read_range(range_fields.front(), size);
        return range && range->requested == 1 ? range : std::nullopt;
    };
    // True for a single readable range even if it lies outside the asset, so that request gets its
    // 416 and not the Brotli stream.
    const bool ranged = range_of(facts->size).has_value();

    Answer answer(200);
    answer.add_header("Content-Type", std::string(type));
    answer.add_header("Accept-Ranges", "bytes");
    // Pages with a policy go out decoded to every client, so their answer does not vary by
    // encoding. Other assets carry Vary on decoded and partial answers as well, so that a cache
    // keeps the two forms apart.
    if (!page_policy) {
        answer.add_header("Vary", "Accept-Encoding");
        if (!ranged && accepts_brotli(head)) {
            answer.add_header("Content-Encoding", "br");
            answer.set_static_body(entry->content);
            return answer;
        }
    }

    std::optional<std::vector<std::uint8_t>> page;
    std::uint64_t size = facts->size;
    if (page_policy) {
        // The facts may be known while no whole copy is at hand; the request then waits and is
        // served again, as above.
        page = decoded_->kept_whole(*entry);
        if (!page) {
            return waiting_for_look();
        }
        if (rewrite_policy_) {
            // Each answer gets nonces of its own, so the page is the one body not shared.
            auto built = context::build_page_policy(csp_, table_->script_hashes(key), *page);
            // Header and body come from one build and must go out together: the nonces in the
            // policy have to match those in the page.
            answer.add_header("Content-Security-Policy", built.content_security_policy);
            page = std::move(built.body);
        } else {
            answer.add_header("Content-Security-Policy", context::csp_header_value(csp_));
        }
        // From here on, ranges and Content-Range refer to the page as sent, not as stored.
        size = page->size();
    }
    const auto range = range_of(size);
    // An empty asset meets no range, so a single readable range on it ends here, while a plain GET
    // gets a 200 with length 0.
    if (range && range->satisfiable.empty()) {
        Answer refused = net::text_answer(416, "range not satisfiable");
        refused.add_header("Content-Range", "bytes */" + std::to_string(size));
        return refused;
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (range) {
        const ByteRange part = range->satisfiable.front();
        answer.status = 206;
        answer.add_header("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                               std::to_string(part.last) + "/" +
                                               std::to_string(size));
        first = part.first;
        // Both ends are inclusive: bytes 0 to 499 are 500 bytes.
        length = part.last - part.first + 1;
    }
    // A page is already in memory and is handed over whole with the part to send; anything else is
    // decoded from `first` as the client reads.
    if (page) {
        answer.set_body(std::move(*page), static_cast<std::size_t>(first),
                        static_cast<std::size_t>(length));
    } else {
        answer.set_stream_body(std::make_shared<DecodedBody>(decoded_, *entry, first, length),
                               length);
    }
    return answer;
}

namespace {

// Expects a host that is percent-decoded and in lower case, with brackets round an IPv6 address.
// One trailing dot is dropped, as "localhost." names the same host.
bool is_loopback_host(std::string host) {
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    if (host == "localhost" || ends_with(host, ".localhost")) {
        return true;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) != 1) {
            return false;
        }
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // inet_aton reads the same shorthand forms as a browser ("127.1", "0x7f.0.0.1", "2130706433").
    in_addr v4{};
    // White space is ruled out first because inet_aton may accept an address followed by a space
    // and other text.
    if (host.empty() || host.find_first_of(" \t") != std::string::npos ||
        inet_aton(host.c_str(), &v4) == 0) {
        return false;
    }
    return (ntohl(v4.s_addr) >> 24) == 127;
}

} // namespace

AssetServerPlugin::AssetServerPlugin(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

AssetServerPlugin::~AssetServerPlugin() {
    stop();
}

Status AssetServerPlugin::start(const shell::AppHandle& app) {
    const context::AppContext& context = app.context();
    return start_serving(context.assets, context.config.csp,
                         context.config.csp_modification_allowed);
}

Status AssetServerPlugin::start_serving(std::shared_ptr<const context::AssetTable> table,
                                        std::vector<context::CspDirective> csp,
                                        bool rewrite_policy) {
    // A refused start counts as started, so a taken port is not tried again on this object. After
    // stop() following a successful start, serving can begin anew.
    if (server_ || origin_refused_) {
        return make_error("the asset server is already started");
    }
    // Shared with the handler below, so the answers live as long as the server may call it, while
    // this function can still set their port.
    auto content = std::make_shared<AssetAnswers>(std::move(table), std::move(csp), rewrite_policy);
    auto server = std::make_unique<net::Server>(
        [content](const RequestHead& head) { return content->answer(head); });
    // Returns success on purpose, leaving the flag as the sign of failure. The server is still a
    // local here, so returning drops it along with an IPv4 listener it may already have.
    const auto refuse = [&](const std::string& address, int taken) {
        support::log_line(support::LogTopic::localhost,
                          "cannot serve http://{}:{}: {}:{} is taken by another program; the pages "
                          "will not load from there",
                          host_, port_, address, taken);
        origin_refused_ = true;
        return Status{};
    };

    const auto v4 = server->listen("127.0.0.1", port_);
    if (!v4) {
        return refuse("127.0.0.1", port_);
    }
    // With port_ 0 the system picks the port; ::1 must then use that same number, since both
    // addresses serve one origin.
    const std::uint16_t port = *v4;
    // WebKit may resolve "localhost" to ::1 first; holding it keeps another process from
    // answering for the origin there.
    if (ipv6_loopback_available() && !server->listen("::1", port)) {
        return refuse("[::1]", port);
    }
    // Must come before start(): the server's thread reads this plain, unsynchronised field for
    // each Host check.
    content->set_port(port);
    server->start("asset-server");
    server_ = std::move(server);
    // Stored last, so serving() turns true only once the server has been started and is held by
    // this object.
    bound_port_ = port;
    return {};
}

// Restricts nothing until binding has failed; after that, just the loopback origin on the
// configured port is refused.
bool AssetServerPlugin::allows_url(const std::string& url) const {
    return !origin_refused_ || !is_loopback_origin(url, port_);
}

void AssetServerPlugin::stop() {
    // The server goes before the port is cleared. Calling this again changes nothing, and
    // origin_refused_ is kept.
    server_.reset();
    bound_port_ = 0;
}

bool is_loopback_origin(const std::string& url, std::uint16_t port) {
    // Browsers drop tabs and line breaks anywhere in a URL and trim spaces and controls.
    std::string text;
    for (const char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') {
            text += c;
        }
    }
    std::string_view rest(text);
    while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) {
        rest.remove_prefix(1);
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || net::lower_ascii(rest.substr(0, colon)) != "http") {
        return false;
    }
    rest.remove_prefix(colon + 1);
    // Browsers accept any number of slashes or backslashes after "http:", so "http:/localhost" and
    // "http:\\localhost" name the same host.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    // The last '@' ends the user information: in "a@b@localhost" the host is "localhost".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return false;
            }
            port_text = after.substr(1);
        }
    } else if (const std::size_t last = authority.rfind(':'); last != std::string_view::npos) {
        host = authority.substr(0, last);
        port_text = authority.substr(last + 1);
    }
    unsigned long number = 80;
    if (!port_text.empty()) {
        number = 0;
        for (const char c : port_text) {
            if (c < '0' || c > '9') {
                return false;
            }
            number = number * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so a long run of digits cannot overflow; leading zeros are
            // accepted.
            if (number > 65535) {
                return false;
            }
        }
    }
    // Decoding must come before lower-casing: "%4Cocalhost" decodes to "Localhost" and matches
    // only once lowered.
    return number == port && is_loopback_host(net::lower_ascii(support::percent_decode(host)));
}

} // namespace merrowtalk::plugins
