/*
 * Serves a page's HTTP requests. HttpPlugin::invoke turns commands into calls on HttpClient, which
 * checks a request, gives it an id and keeps it in a map guarded by mutex_. send and read_body
 * look the id up and post work to the Driver, whose loop thread runs the curl transfer hop by hop
 * and answers through callbacks. A request is created, sent once and read until a chunk says done;
 * then its id is gone. Cookies go from a shared jar into each hop's own jar and back once the hop
 * is accepted, and are saved after changes and at shutdown.
 */
#include "plugins/http_client.hpp"

#include "plugins/cookie_changes.hpp"
#include "plugins/cookie_file.hpp"
#include "plugins/curl_loop.hpp"
#include "plugins/url_scope.hpp"
#include "support/atomic_file.hpp"
#include "support/log.hpp"
#include "support/stored_file.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <curl/curl.h>
#include <deque>
#include <fmt/format.h>
#include <sodium.h>
#include <sstream>
#include <thread>

namespace merrowtalk::plugins::http {
namespace {

// 16 KiB. parse_target applies it to the page's URL and to a redirect's Location alike.
constexpr std::size_t max_url_bytes = 16u << 10;
// 256 KiB, summed over the header lines of one hop. Interim 1xx answers count too, because
// on_header keeps adding to header_bytes and reset_answer runs once per hop.
constexpr std::size_t max_header_bytes = 256u << 10;
constexpr unsigned max_redirections_allowed = 20;
constexpr std::chrono::milliseconds max_connect_timeout{600'000};
using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr own curl's C objects, so the many early returns below release them
// without cleanup code at every exit.
struct EasyDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct UrlDeleter {
    void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
struct ListDeleter {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct ShareDeleter {
    void operator()(CURLSH* p) const { curl_share_cleanup(p); }
};
// Text that curl_url_get hands out belongs to the caller and has to go back through curl_free
// rather than delete.
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using StringList = std::unique_ptr<curl_slist, ListDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

// curl_slist_append returns the head of the grown list, or null with the old list untouched. The
// old pointer is released before the reset because the grown list contains the same nodes;
// resetting without that would free them while they are in use.
bool append(StringList& list, const char* item) {
    curl_slist* grown = curl_slist_append(list.get(), item);
    if (grown == nullptr) {
        return false;
    }
    (void)list.release();
    list.reset(grown);
    return true;
}

// Independent of the locale, unlike std::tolower: only A to Z change, so the bytes of UTF-8 text
// pass through as they are.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal is given no end for b and would read past it if
    // b were shorter.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_token_char(char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // The empty test is needed because all_of is true for an empty range, which would let an empty
    // method or header name through.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool valid_header_value(std::string_view value) {
    // configure joins name and value into one C string for curl. A line break inside the value
    // would begin another header, and a NUL would cut the value short.
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Headers the client sets itself: a page's word on them would change where or how the bytes go.
bool forbidden_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names = {"host",
                                                              "content-length",
                                                              "transfer-encoding",
                                                              "connection",
                                                              "keep-alive",
                                                              "upgrade",
                                                              "expect",
                                                              "te",
                                                              "trailer"};
    // The comparison ignores case, so "Host" and "HOST" are both caught, and the prefix test
    // covers a whole family of names such as Proxy-Authorization.
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return iequals(n, name); }) ||
           (name.size() >= 6 && iequals(name.substr(0, 6), "proxy-"));
}

// Line ends are stripped from the back only, where header lines carry them. A bare CR LF therefore
// trims to nothing, which is how on_header recognises the end of a head.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Expects a host already in lower case; an upper-case letter is refused. "[::1]" passes the
// bracket rule, while "[]" is too short for it and fails the general rule because a bracket is not
// a host character.
bool valid_host(std::string_view host) {
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
        });
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), is_host_char);
}

// Gives nullopt when the URL lacks the part as well as when curl reports an error. Flags of 0 mean
// no percent-decoding, so a path such as "/a%20b" comes back in that same form and is matched
// against the scope that way.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    // Takes ownership before the copy, so curl's text is freed even if building the string throws.
    CurlText owned(text);
    return std::string(text);
}

// A request target: curl's own parse of the URL, which is what it connects to, and the parts
// that the scope is matched against, taken from that same parse.
struct Target {
    UrlHandle handle;
    context::Url parts;
    std::string text;
};

// Parses `text`, relative to `base` when given (a redirect's Location). Only http and https
// URLs with a plain host and without credentials are targets.
Result<Target> parse_target(std::string_view text, CURLU* base) {
    if (text.empty() || text.size() > max_url_bytes) {
        return make_error("invalid URL");
    }
    if (std::any_of(text.begin(), text.end(), [](char c) {
            // The cast matters where char is signed: the byte 0xC3 would otherwise be negative and
            // fall under 0x20. As it is, spaces, control characters and DEL are refused here, and
            // non-ASCII bytes go on to curl's parser.
            const auto b = static_cast<unsigned char>(c);
            return b <= 0x20 || b == 0x7f;
        })) {
        return make_error("invalid URL: " + std::string(text));
    }
    Target target;
    target.handle.reset(base ? curl_url_dup(base) : curl_url());
    if (!target.handle) {
        return make_error("cannot parse the URL");
    }
    const std::string owned(text);
    if (curl_url_set(target.handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
        return make_error("invalid URL: " + owned);
    }
    CURLU* u = target.handle.get();
    // The tests from here on look at the resolved URL, not at the given text. A Location of
    // "/next" passes because it has taken over scheme and host from the base.
    auto scheme = url_part(u, CURLUPART_SCHEME);
    if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) {
        return make_error("only http and https URLs can be fetched: " + owned);
    }
    if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD)) {
        return make_error("URLs with credentials are not allowed: " + owned);
    }
    auto host = url_part(u, CURLUPART_HOST);
    if (!host || !valid_host(lower(*host))) {
        return make_error("invalid host in URL: " + owned);
    }
    target.parts.scheme = lower(*scheme);
    target.parts.host = lower(*host);
    target.parts.has_authority = true;
    if (auto port = url_part(u, CURLUPART_PORT)) {
        // Only http with 80 and https with 443 count as default. https on port 80 keeps its port,
        // and so forms a different origin in same_origin.
        const bool default_port = (target.parts.scheme == "http" && *port == "80") ||
                                  (target.parts.scheme == "https" && *port == "443");
        target.parts.port = default_port ? "" : *port;
    }
    target.parts.path = url_part(u, CURLUPART_PATH).value_or("/");
    target.parts.query = url_part(u, CURLUPART_QUERY).value_or("");
    // The fragment never leaves the client.
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    // Scheme and host go back into the handle in lower case, so that the handle curl connects
    // with, the parts used for the scope and the text taken below agree.
    curl_url_set(u, CURLUPART_SCHEME, target.parts.scheme.c_str(), 0);
    curl_url_set(u, CURLUPART_HOST, target.parts.host.c_str(), 0);
    auto full = url_part(u, CURLUPART_URL);
    if (!full) {
        return make_error("invalid URL: " + owned);
    }
    target.text = *full;
    return target;
}

// A plain comparison is enough because parse_target has already lowered scheme and host and
// normalised the port. URLs from another source would need the same treatment first.
bool same_origin(const context::Url& a, const context::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Other 3xx answers, such as 300 and 304, are not followed and reach the page as ordinary
// responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string base64(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    // The length from libsodium includes the terminating NUL: three bytes need 5, and the final
    // resize leaves the 4 characters of the encoding.
    const std::size_t length =
        sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(length, '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(length - 1); // the terminating NUL
    return out;
}

// Text is taken as its UTF-8 bytes and an array one byte per number, so [72, 105] gives the same
// body as "Hi". An empty array is a valid, empty body, which is not the same as no body.
Result<std::string> body_from_json(const nlohmann::json& data) {
    if (data.is_string()) {
        return data.get<std::string>();
    }
    if (data.is_array()) {
        std::string bytes;
        bytes.reserve(data.size());
        for (const auto& item : data) {
            // is_number_unsigned also turns away negative numbers and fractions, so the narrowing
            // to char below sees 0 to 255 and nothing else.
            if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
                return make_error("invalid args `data`: expected bytes (0 to 255)");
            }
            bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
        }
        return bytes;
    }
    return make_error("invalid args `data`: expected text, an array of bytes or null");
}

} // namespace

// Checks the shape of the page's arguments and stops at the first error. An optional field that is
// null counts as absent; url is required. Whether the address, the headers and the body size are
// acceptable is decided later, in HttpClient::create.
Result<RequestSpec> request_spec_from_json(const nlohmann::json& config) {
    if (!config.is_object()) {
        return make_error("invalid args `clientConfig`: expected an object");
    }
    RequestSpec spec;
    if (auto method = config.find("method"); method != config.end() && !method->is_null()) {
        if (!method->is_string() || !is_token(method->get_ref<const std::string&>())) {
            return make_error("invalid args `method`: expected an HTTP method");
        }
        spec.method = method->get<std::string>();
    }
    auto url = config.find("url");
    if (url == config.end() || !url->is_string()) {
        return make_error("invalid args `url`: expected a string");
    }
    spec.url = url->get<std::string>();
    if (auto headers = config.find("headers"); headers != config.end() && !headers->is_null()) {
        // Appends without merging, so the pairs ["a","1"] and ["a","2"] both end up in the
        // request, in that order.
        auto add = [&](const nlohmann::json& name, const nlohmann::json& value) -> Status {
            if (!name.is_string() || !value.is_string()) {
                return make_error("invalid args `headers`: expected names and values as text");
            }
            spec.headers.emplace_back(name.get<std::string>(), value.get<std::string>());
            return {};
        };
        if (headers->is_array()) {
            for (const auto& pair : *headers) {
                if (!pair.is_array() || pair.size() != 2) {
                    return make_error("invalid args `headers`: expected [name, value] pairs");
                }
                if (Status s = add(pair[0], pair[1]); !s) {
                    return make_error(s.error());
                }
            }
        } else if (headers->is_object()) {
            for (const auto& [name, value] : headers->items()) {
                if (Status s = add(nlohmann::json(name), value); !s) {
                    return make_error(s.error());
                }
            }
        } else {
            return make_error("invalid args `headers`: expected [name, value] pairs");
        }
    }
    if (auto data = config.find("data"); data != config.end() && !data->is_null()) {
        auto body = body_from_json(*data);
        if (!body) {
            return make_error(body.error());
        }
        spec.body = std::move(body.value());
    }
    if (auto redirects = config.find("maxRedirections");
        redirects != config.end() && !redirects->is_null()) {
        // 0 is allowed and turns following off: on_header then treats a redirect as the final
        // response and the page sees the 3xx itself.
        if (!redirects->is_number_unsigned() ||
            redirects->get<std::uint64_t>() > max_redirections_allowed) {
            return make_error("invalid args `maxRedirections`: expected 0 to 20");
        }
        spec.max_redirections = static_cast<unsigned>(redirects->get<std::uint64_t>());
    }
    if (auto timeout = config.find("connectTimeout");
        timeout != config.end() && !timeout->is_null()) {
        // Accepts 1 to 600000. Zero is refused because curl would read it as a wish for its own
        // default timeout.
        if (!timeout->is_number_unsigned() || timeout->get<std::uint64_t>() == 0 ||
            timeout->get<std::uint64_t>() >
                static_cast<std::uint64_t>(max_connect_timeout.count())) {
            return make_error("invalid args `connectTimeout`: expected milliseconds up to ten "
                              "minutes");
        }
        spec.connect_timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    }
    return spec;
}

// The cookie store that all requests share, with the locks curl asks for.
struct HttpClient::Shared {
    ShareHandle share;
    // One mutex for each kind of data curl can share, indexed by the number curl passes. curl
    // calls lock and unlock in pairs around its access, so neither function may use a scoped
    // guard.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // The access argument is ignored: shared and exclusive requests both take the plain mutex.
        // at throws on an index beyond the array instead of touching other memory.
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

// The state of one request, held through shared_ptr by the client's map, the driver and the queued
// jobs. Its address must stay fixed while a hop runs, because curl keeps a raw pointer to it for
// the callbacks and for the error text.
struct HttpClient::Transfer {
    enum class Phase { created, sending, response };

    std::uint64_t id = 0;
    RequestSpec spec;
    context::CommandScope scope;
    // Points at the client's own settings, so the client has to outlive its transfers.
    const ClientSettings* settings = nullptr;
    // Set by the thread that cancels; everything else below belongs to the client's thread.
    std::atomic<bool> cancelled{false};

    Phase phase = Phase::created;
    Clock::time_point touched = Clock::now();
    Clock::time_point deadline;
    HeadAnswer head_waiter;
    std::deque<ChunkAnswer> chunk_waiters;

    // The request as it stands at the present hop.
    Target target;
    std::string method;
    std::optional<std::string> body;
    HeaderList page_headers;
    unsigned redirects_left = 0;
    EasyHandle easy; // one per hop
    bool attached = false;
    StringList header_list;
    StringList connect_to;
    // The shared jar as the hop found it: the hop's own jar starts from it, and the response's
    // cookies reach the shared jar only once the response is taken.
    std::vector<std::string> cookies_before;

    // The answer of the present hop.
    long status = 0;
    std::string status_text;
    HeaderList headers;
    std::size_t header_bytes = 0;
    std::optional<std::string> location;
    bool headers_complete = false;
    bool redirect_pending = false;
    bool headers_too_large = false;
    std::string buffer;
    std::uint64_t received = 0;
    bool too_large = false;
    // The body waits in curl until the page has read what is buffered.
    bool paused = false;
    std::uint64_t progress_seen = 0;
    Clock::time_point last_progress;
    char error_text[CURL_ERROR_SIZE] = {};

    // How it ended: the body whole, or a failure; neither while it runs.
    bool complete = false;
    std::optional<std::string> failure;
    // Its id is gone: every later read is answered as for an unknown id.
    bool forgotten = false;

    // Runs for each hop, so a redirect's status, headers and byte counts do not leak into the next
    // answer. The phase, the deadline and the waiting callers belong to the whole request and are
    // left alone.
    void reset_answer() {
        status = 0;
        status_text.clear();
        headers.clear();
        header_bytes = 0;
        location.reset();
        headers_complete = false;
        redirect_pending = false;
        headers_too_large = false;
        buffer.clear();
        received = 0;
        too_large = false;
        paused = false;
        progress_seen = 0;
        last_progress = Clock::now();
        error_text[0] = '\0';
    }

    // curl calls this once per header line, including status lines and the blank line that ends a
    // head. A return value other than the line's length makes curl end the transfer with an error,
    // which is used here both for oversized headers and to stop at a redirect.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        t->header_bytes += length;
        if (t->header_bytes > max_header_bytes) {
            t->headers_too_large = true;
            return 0;
        }
        if (line.starts_with("HTTP/")) {
            // A new answer: after an interim 1xx one, everything so far belonged to that.
            t->headers.clear();
            t->location.reset();
            t->headers_complete = false;
            // For "HTTP/1.1 404 Not Found", rest is "404 Not Found", which gives code 404 and text
            // "Not Found". For "HTTP/2 200" rest has three characters, so the text stays empty. A
            // status that does not parse is left at 0.
            const std::size_t first = line.find(' ');
            std::string_view rest =
                first == std::string_view::npos ? std::string_view() : trim(line.substr(first + 1));
            long code = 0;
            std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
            t->status = code;
            t->status_text = rest.size() > 4 ? std::string(trim(rest.substr(4))) : std::string();
            return length;
        }
        if (trim(line).empty()) {
            // An interim answer does not complete the head; the status line of the following
            // answer clears what was gathered.
            if (t->status >= 100 && t->status < 200) {
                return length;
            }
            t->headers_complete = true;
            // Tests the number the page allowed, not what is left of it. A redirect beyond the
            // limit is thus still marked as pending, and follow_redirect turns it into an error
            // instead of handing the 3xx to the page.
            if (is_redirect(t->status) && t->location && t->spec.max_redirections > 0) {
                // Its body is of no use: stop here and let the client decide where to go.
                t->redirect_pending = true;
                return 0;
            }
            return length;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return length;
        }
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        // When the header is repeated, the last Location wins.
        if (iequals(name, "location")) {
            t->location = value;
        }
        // Names are stored in lower case, so the page sees one spelling whatever the server sent.
        // Repeated headers stay separate entries.
        t->headers.emplace_back(lower(name), std::move(value));
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        // Tested before the bytes are counted, since curl offers the same bytes again after a
        // pause and they would otherwise count twice. The piece that crosses the limit is still
        // appended, so the buffer may exceed max_buffered by up to one piece.
        if (t->buffer.size() >= t->settings->max_buffered) {
            // curl keeps these bytes and offers them again once the transfer goes on.
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Counts what has arrived over the whole response, after curl's decompression, and not
        // what is buffered now. Reading quickly does not get a page around the limit.
        t->received += length;
        if (t->received > t->settings->max_response_body) {
            t->too_large = true;
            return 0;
        }
        t->buffer.append(data, length);
        return length;
    }

    // Points a fresh easy handle at the current target with the current method and body, and
    // with a cookie jar of its own that starts as `cookies_before`.
    Status configure() {
        // A fresh handle for each hop: nothing of the previous answer carries over.
        easy.reset(curl_easy_init());
        if (!easy) {
            return make_error("cannot create an HTTP client");
        }
        CURL* e = easy.get();
        reset_answer();

        // The list may go now because the handle that used it was replaced above; curl keeps the
        // pointer to a header list and does not copy it. For the same reason the new list has to
        // live as long as the new handle.
        header_list.reset();
        bool has_content_type = false;
        for (const auto& [name, value] : page_headers) {
            has_content_type = has_content_type || iequals(name, "content-type");
            std::string line = name;
            line.append(": ").append(value);
            if (!append(header_list, line.c_str())) {
                return make_error("cannot build the request headers");
            }
        }
        // curl would otherwise add a form content type, and wait for "100 Continue" on big
        // bodies.
        if (!append(header_list, "Expect:") ||
            (!has_content_type && !append(header_list, "Content-Type:"))) {
            return make_error("cannot build the request headers");
        }

        // The first option that fails clears ok, the remaining ones are then skipped, and the test
        // at the end reports it once. Numbers are passed as long (0L, 1L) because curl_easy_setopt
        // is variadic and does not convert them.
        bool ok = true;
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
        };
        set(CURLOPT_ERRORBUFFER, error_text);
        set(CURLOPT_CURLU, target.handle.get());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (settings->transport.ca_file) {
            set(CURLOPT_CAINFO, settings->transport.ca_file->c_str());
        }
        // Built on the first hop and reused by later ones, since the mappings come from settings
        // and do not change between hops.
        if (!connect_to) {
            for (const auto& mapping : settings->transport.connect_to) {
                if (!append(connect_to, mapping.c_str())) {
                    return make_error("cannot build the connect-to list");
                }
            }
        }
        if (connect_to) {
            set(CURLOPT_CONNECT_TO, connect_to.get());
        }
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_COOKIEFILE, "");
        for (const auto& line : cookies_before) {
            set(CURLOPT_COOKIELIST, line.c_str());
        }
        set(CURLOPT_ACCEPT_ENCODING, "");
        set(CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(
                spec.connect_timeout.value_or(settings->default_connect_timeout).count()));
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, this);
        if (header_list) {
            set(CURLOPT_HTTPHEADER, header_list.get());
        }
        // A GET without a body and a HEAD use curl's own modes. With NOBODY curl does not wait for
        // a body that a HEAD answer announces but does not send; a body the page gave with HEAD is
        // not sent.
        if (method == "GET" && !body) {
            set(CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else {
            // A POST without a body is sent with length 0. A GET with a body also comes this way:
            // the post fields carry the bytes and the custom request below restores the method
            // name. A DELETE without a body just gets its name.
            if (body || method == "POST") {
                // The size has to be set before COPYPOSTFIELDS, which copies that many bytes.
                // Without it curl would measure the text up to the first NUL and cut a binary body
                // short.
                const std::string& bytes = body ? *body : std::string();
                set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
                set(CURLOPT_COPYPOSTFIELDS, bytes.c_str());
            }
            if (method != "POST") {
                set(CURLOPT_CUSTOMREQUEST, method.c_str());
            }
        }
        if (!ok) {
            return make_error("cannot configure the HTTP client");
        }
        return {};
    }

    // The flags come first because curl knows such a stop only as a refused write, which would
    // tell the page nothing. curl's detailed text is preferred next, and the general one for the
    // code is used when the buffer is empty.
    std::string failure_text(CURLcode result) const {
        if (headers_too_large) {
            return "the response headers are too large";
        }
        if (too_large) {
            return "the response body is larger than " +
                   std::to_string(settings->max_response_body) + " bytes";
        }
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        return "request failed: " + text;
    }

    ResponseHead head() const {
        ResponseHead head;
        head.status = status;
        head.status_text = status_text;
        // The address of the last hop, which after redirects differs from the one the page asked
        // for.
        head.url = target.text;
        head.headers = headers;
        return head;
    }
};

// The client's thread and everything done on it: the transfers that curl drives, the answers to
// the callers that wait for them, the shared cookie jar's changes, and a thread that writes the
// cookie file when the jar has changed, so that no transfer waits for the disk.
class HttpClient::Driver {
public:
    explicit Driver(HttpClient& client)
        : client_(client), loop_(client.settings_.tick, [this] { after_pass(); }) {
        // The saver is started in the body, when the mutex, the condition and the flags it uses
        // have been built.
        if (!client.settings_.cookie_file.empty()) {
            saver_ = std::thread([this] { save_when_asked(); });
        }
    }

    ~Driver() { stop(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Runs `job` on the client's thread; false once it has stopped.
    bool post(std::function<void()> job) { return loop_.post(std::move(job)); }

    // Ends the thread after the jobs posted so far, and the cookie writer with it.
    void stop() {
        // Jobs already posted still run, so the aborts that shutdown has queued are carried out
        // before the loop ends. What then remains in running_ is aborted here.
        loop_.stop([this] {
            // The list is moved out before the walk, because abort calls detach, which erases from
            // running_ and would invalidate the iteration.
            for (const auto& t : std::exchange(running_, {})) {
                abort(t, "the HTTP client has stopped");
            }
        });
        {
            std::lock_guard lock(save_mutex_);
            save_stop_ = true;
        }
        save_wake_.notify_all();
        if (saver_.joinable()) {
            saver_.join();
        }
    }

    void start_send(const std::shared_ptr<Transfer>& t, HeadAnswer done) {
        t->touched = Clock::now();
        // A cancel may come between the client's lookup of the id and this job, so the flag is
        // tested again here and the caller still gets an answer.
        if (t->cancelled.load()) {
            done(make_error("the request was cancelled"));
            return;
        }
        if (t->phase != Transfer::Phase::created) {
            done(make_error("request " + std::to_string(t->id) + " was already sent"));
            return;
        }
        t->phase = Transfer::Phase::sending;
        t->head_waiter = std::move(done);
        t->deadline = t->touched + client_.settings_.request_deadline;
        t->redirects_left = t->spec.max_redirections;
        begin_hop(t);
    }

    void read(const std::shared_ptr<Transfer>& t, ChunkAnswer done) {
        t->touched = Clock::now();
        if (t->cancelled.load() || t->forgotten) {
            done(make_error("unknown request id " + std::to_string(t->id)));
            return;
        }
        if (t->phase != Transfer::Phase::response) {
            done(make_error("request " + std::to_string(t->id) + " has no response to read yet"));
            return;
        }
        // Several reads may wait at once; they are queued and answered in the order they came.
        // serve may answer this one before read returns.
        t->chunk_waiters.push_back(std::move(done));
        serve(t);
    }

    // Ends the transfer at once and answers whoever waits for it with `why`.
    void abort(const std::shared_ptr<Transfer>& t, const std::string& why) {
        detach(t);
        t->forgotten = true;
        if (auto waiter = std::exchange(t->head_waiter, nullptr)) {
            waiter(make_error(why));
        }
        for (auto& waiter : std::exchange(t->chunk_waiters, {})) {
            waiter(make_error(why));
        }
    }

private:
    void begin_hop(const std::shared_ptr<Transfer>& t) {
        // Taken anew for each hop, so that cookies set by the redirect just accepted, or by other
        // requests in the meantime, go along with the next hop.
        t->cookies_before = jar_lines();
        if (Status s = t->configure(); !s) {
            fail_head(t, s.error());
            return;
        }
        // The callback holds t, which keeps the transfer alive while curl may still write to it.
        // attached turns true after success, so the failure path makes no detach call to the loop.
        if (!loop_.attach(t->easy.get(), [this, t](CURLcode code) { hop_finished(t, code); })) {
            fail_head(t, "cannot start the request");
            return;
        }
        t->attached = true;
        running_.push_back(t);
    }

    void detach(const std::shared_ptr<Transfer>& t) {
        // May be called repeatedly: the flag limits the call to the loop to hops still attached,
        // and erasing a transfer that is not in the list does nothing.
        if (t->attached) {
            t->attached = false;
            loop_.detach(t->easy.get());
        }
        std::erase(running_, t);
    }

    void hop_finished(const std::shared_ptr<Transfer>& t, CURLcode code) {
        t->attached = false;
        std::erase(running_, t);
        if (t->cancelled.load()) {
            return; // its cancellation answers the callers
        }
        // Looked at before code, because stopping at a redirect is done by refusing a header line,
        // and curl reports that as an error.
        if (t->redirect_pending) {
            follow_redirect(t);
            return;
        }
        // Without a complete head the caller of send is still waiting and gets the error. Past
        // this point a failure concerns the body and is delivered through a read.
        if (!t->headers_complete) {
            fail_head(t, code != CURLE_OK ? t->failure_text(code) : "request failed: no answer");
            return;
        }
        if (code == CURLE_OK && !t->too_large && !t->headers_too_large) {
            take_cookies(*t);
            t->complete = true;
        } else {
            t->failure = t->failure_text(code);
        }
        // The handle is no longer needed once its cookies are taken. The buffered body lives in
        // the transfer, so reads go on without it.
        t->easy.reset();
        serve(t);
    }

    void follow_redirect(const std::shared_ptr<Transfer>& t) {
        // With two redirects allowed, the first two bring the count to 1 and 0, and the third
        // fails here.
        if (t->redirects_left == 0) {
            fail_head(t, "request failed: too many redirects");
            return;
        }
        --t->redirects_left;
        auto next = parse_target(*t->location, t->target.handle.get());
        if (!next) {
            fail_head(t, "request failed: the redirect is not a valid address: " + next.error());
            return;
        }
        // The scope is tested again for every new address, before it is contacted, so a permitted
        // server cannot lead the request to an address the page may not reach.
        if (!url_in_scope(next->parts, t->scope)) {
            fail_head(t, "request failed: redirect to a URL outside the scope: " + next->text);
            return;
        }
        // The redirect is taken, and with it what it set.
        take_cookies(*t);
        const long status = t->status;
        // A 303 turns a DELETE into a GET but leaves HEAD as it is; 301 and 302 change POST alone.
        // The content type goes with the body it described.
        if ((status == 303 && t->method != "HEAD") ||
            ((status == 301 || status == 302) && t->method == "POST")) {
            t->method = "GET";
            t->body.reset();
            std::erase_if(t->page_headers,
                          [](const auto& header) { return iequals(header.first, "content-type"); });
        }
        // Credentials the page gave for one origin stay with it.
        if (!same_origin(t->target.parts, next->parts)) {
            // The headers are removed for the rest of the request: a later redirect back to the
            // first origin does not bring them back. The comparison needs the old target, so it
            // comes before the assignment below.
            std::erase_if(t->page_headers, [](const auto& header) {
                return iequals(header.first, "authorization") || iequals(header.first, "cookie");
            });
        }
        t->target = std::move(next.value());
        begin_hop(t);
    }

    // A failure before the response's head: the caller of send learns it, and the id goes.
    void fail_head(const std::shared_ptr<Transfer>& t, const std::string& text) {
        // The id is removed before the caller is told, so a caller that reacts by using it again
        // gets the answer for an unknown id.
        detach(t);
        client_.forget(*t);
        t->forgotten = true;
        if (auto waiter = std::exchange(t->head_waiter, nullptr)) {
            waiter(make_error(text));
        }
    }

    // A running transfer that its server holds up too long.
    void expire(const std::shared_ptr<Transfer>& t, const std::string& text) {
        if (t->phase == Transfer::Phase::sending) {
            fail_head(t, text);
            return;
        }
        detach(t);
        t->failure = text;
        serve(t);
    }

    // Gives the waiting callers what there is for them.
    void serve(const std::shared_ptr<Transfer>& t) {
        // The head goes out once, on the change from sending to response. A pending redirect is
        // left out because its head belongs to a hop the page does not see.
        if (t->phase == Transfer::Phase::sending && t->headers_complete && !t->redirect_pending &&
            t->head_waiter) {
            t->phase = Transfer::Phase::response;
            t->touched = Clock::now();
            std::exchange(t->head_waiter, nullptr)(t->head());
        }
        serve_chunks(t);
        if (t->paused && t->attached && t->buffer.size() < client_.settings_.max_chunk) {
            // Cleared before curl is told to go on, because curl may call on_body from within
            // curl_easy_pause and set the flag again; clearing it afterwards would lose that new
            // pause.
            t->paused = false;
            // The bytes curl kept come now, into the buffer or back to waiting.
            curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
            serve_chunks(t);
        }
    }

    void serve_chunks(const std::shared_ptr<Transfer>& t) {
        while (!t->chunk_waiters.empty()) {
            auto chunk = next_chunk(*t);
            if (!chunk) {
                return;
            }
            // The waiter is taken out of the queue before it is called. After a chunk that says
            // done, further waiting reads are answered as for an unknown id, since next_chunk has
            // marked the transfer forgotten.
            auto waiter = std::move(t->chunk_waiters.front());
            t->chunk_waiters.pop_front();
            t->touched = Clock::now();
            waiter(std::move(*chunk));
        }
    }

    // The answer for the next read, or none while it must wait.
    std::optional<Result<BodyChunk>> next_chunk(Transfer& t) {
        if (t.forgotten) {
            return Result<BodyChunk>(make_error("unknown request id " + std::to_string(t.id)));
        }
        // Tested before the buffer, so bytes still buffered when a transfer fails are not handed
        // out as if the body went on. The failure is reported to one read; later reads find the id
        // gone.
        if (t.failure) {
            client_.forget(t);
            t.forgotten = true;
            return Result<BodyChunk>(make_error(*t.failure));
        }
        // Nothing to hand out, but the body may go on. An empty body that is complete passes this
        // test and yields an empty chunk with done set.
        if (t.buffer.empty() && !t.complete) {
            return std::nullopt;
        }
        BodyChunk chunk;
        // With max_chunk at 64 and 150 bytes of a complete body, three reads give 64, 64 and 22
        // bytes, and the third says done.
        const std::size_t take = std::min(t.buffer.size(), client_.settings_.max_chunk);
        chunk.data = t.buffer.substr(0, take);
        t.buffer.erase(0, take);
        chunk.done = t.complete && t.buffer.empty();
        if (chunk.done) {
            client_.forget(t);
            t.forgotten = true;
        }
        return Result<BodyChunk>(std::move(chunk));
    }

    void after_pass() {
        const auto now = Clock::now();
        const ClientSettings& settings = client_.settings_;
        // Walks a copy, because serve and expire can remove transfers from running_. The copied
        // pointers also keep a transfer alive until its turn is over.
        for (const auto& t : std::vector<std::shared_ptr<Transfer>>(running_)) {
            serve(t);
            if (!t->attached) {
                continue;
            }
            const std::uint64_t progress = t->header_bytes + t->received;
            // The stall clock restarts whenever bytes have arrived since the last pass, and also
            // while the transfer is paused, since then the page and not the server is holding
            // things up.
            if (t->paused || progress != t->progress_seen) {
                t->progress_seen = progress;
                t->last_progress = now;
            }
            if (now > t->deadline) {
                // The count is divided by 1000 for the message, so 90500 is shown as 90.5 s.
                expire(t, fmt::format("request failed: no whole answer within {:g} s",
                                      static_cast<double>(settings.request_deadline.count()) /
                                          1000.0));
            } else if (now - t->last_progress > settings.stall_timeout) {
                expire(t, "request failed: the server stopped answering");
            }
        }
        // Passes can follow one another quickly under load; this keeps the walk over the whole map
        // to once per tick.
        if (now - last_reap_ >= settings.tick) {
            last_reap_ = now;
            reap_idle(now);
        }
    }

    // Requests and responses that nobody has touched for long are dropped.
    void reap_idle(Clock::time_point now) {
        std::vector<std::shared_ptr<Transfer>> idle;
        {
            std::lock_guard lock(client_.mutex_);
            for (auto it = client_.transfers_.begin(); it != client_.transfers_.end();) {
                const auto& t = it->second;
                // A transfer with a waiting caller is not idle, however long the server takes; the
                // deadline handles that case. What is dropped here was created and not sent, or
                // has a response nobody is reading.
                if (!t->head_waiter && t->chunk_waiters.empty() &&
                    now - t->touched > client_.settings_.idle_lifetime) {
                    t->cancelled = true;
                    idle.push_back(t);
                    it = client_.transfers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The ids are already out of the map, and the pointers collected in idle keep the
        // transfers alive while abort detaches them.
        for (const auto& t : idle) {
            abort(t, "the request was dropped: nobody used it for too long");
        }
    }

    // The shared jar's lasting and session cookies, as curl lists them.
    std::vector<std::string> jar_lines() {
        std::vector<std::string> lines;
        Shared& shared = *client_.shared_;
        // curl reaches a share's cookies through an easy handle, so this one exists for the
        // reading alone and makes no transfer. If it cannot be made, the hop starts without
        // cookies instead of failing.
        EasyHandle reader(curl_easy_init());
        if (!shared.share || !reader) {
            return lines;
        }
        curl_easy_setopt(reader.get(), CURLOPT_SHARE, shared.share.get());
        curl_slist* raw = nullptr;
        if (curl_easy_getinfo(reader.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
            return lines;
        }
        // The caller owns the list from CURLINFO_COOKIELIST. An empty jar gives a null pointer,
        // and the loop below then does nothing.
        StringList list(raw);
        const auto now = static_cast<long long>(std::time(nullptr));
        for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
            std::string line(item->data);
            if (cookie_line_alive(line, now)) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    // The response of the hop was taken: what it did to the hop's jar goes into the shared one.
    void take_cookies(Transfer& t) {
        Shared& shared = *client_.shared_;
        if (!t.easy || !shared.share) {
            return;
        }
        curl_slist* raw = nullptr;
        if (curl_easy_getinfo(t.easy.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
            return;
        }
        StringList list(raw);
        std::vector<std::string> after;
        for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
            after.emplace_back(item->data);
        }
        // Only the differences go back. Other transfers may have changed the shared jar since this
        // hop took its copy, and writing the whole copy would undo their changes.
        const auto changes = cookie_changes(t.cookies_before, after);
        if (changes.empty()) {
            return;
        }
        EasyHandle writer(curl_easy_init());
        if (!writer) {
            return;
        }
        curl_easy_setopt(writer.get(), CURLOPT_SHARE, shared.share.get());
        for (const auto& line : changes) {
            curl_easy_setopt(writer.get(), CURLOPT_COOKIELIST, line.c_str());
        }
        if (!client_.settings_.cookie_file.empty()) {
            {
                std::lock_guard lock(save_mutex_);
                save_wanted_ = true;
            }
            save_wake_.notify_one();
        }
    }

    void save_when_asked() {
        std::unique_lock lock(save_mutex_);
        while (true) {
            save_wake_.wait(lock, [this] { return save_wanted_ || save_stop_; });
            if (save_stop_) {
                return; // the client saves once more as it stops
            }
            // Cleared before the lock is released, so a change made during the write sets it again
            // and the next wait returns at once. The lock is not held while writing, as
            // take_cookies needs it on the loop thread.
            save_wanted_ = false;
            lock.unlock();
            if (Status saved = client_.save_cookies(); !saved) {
                support::log_line(support::LogTopic::http, "cookies not saved: {}", saved.error());
            }
            lock.lock();
        }
    }

    HttpClient& client_;
    // The transfers that curl holds now.
    std::vector<std::shared_ptr<Transfer>> running_;
    Clock::time_point last_reap_ = Clock::now();
    std::mutex save_mutex_;
    std::condition_variable save_wake_;
    bool save_wanted_ = false;
    bool save_stop_ = false;
    std::thread saver_;
    // Declared last: its thread ends before anything above goes.
    CurlLoop loop_;
};

// The order counts: curl is initialised first, then the shared jar with its locks, then the stored
// cookies are read, and the driver comes last, so that no transfer can run before the jar is
// filled.
HttpClient::HttpClient(ClientSettings settings)
    : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    shared_->share.reset(curl_share_init());
    // Without a share the client still works, but cookies are neither kept between hops nor
    // stored; the cookie functions test for the null share.
    if (shared_->share) {
        CURLSH* s = shared_->share.get();
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(s, CURLSHOPT_USERDATA, shared_.get());
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    if (Status loaded = load_cookies(); !loaded) {
        support::log_line(support::LogTopic::http, "cookies not restored: {}", loaded.error());
    }
    driver_ = std::make_unique<Driver>(*this);
}

HttpClient::~HttpClient() {
    shutdown();
}

// Counts the ids in the map: requests created, being sent, or with a response not yet read to its
// end.
std::size_t HttpClient::in_flight() const {
    std::lock_guard lock(mutex_);
    return transfers_.size();
}

// Returns a shared pointer, so the transfer stays alive for the caller even if another thread
// removes the id right after the lock is released.
std::shared_ptr<HttpClient::Transfer> HttpClient::find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second;
}

void HttpClient::forget(const Transfer& transfer) {
    // Declared before the lock and therefore destroyed after it. If this was the last reference,
    // the transfer and its callbacks are torn down with mutex_ already released.
    std::shared_ptr<Transfer> dropped;
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(transfer.id);
    if (it != transfers_.end() && it->second.get() == &transfer) {
        dropped = std::move(it->second);
        transfers_.erase(it);
    }
}

// Refuses whatever the later steps rely on not seeing, then stores the request without any network
// access. The checks work on the caller's data and run before the lock is taken.
Result<std::uint64_t> HttpClient::create(const RequestSpec& spec,
                                         const context::CommandScope& scope) {
    if (iequals(spec.method, "CONNECT") || iequals(spec.method, "TRACE") ||
        iequals(spec.method, "TRACK") || !is_token(spec.method)) {
        return make_error("the method " + spec.method + " is not allowed");
    }
    for (const auto& [name, value] : spec.headers) {
        if (!is_token(name) || !valid_header_value(value)) {
            return make_error("invalid header: " + name);
        }
        if (forbidden_header(name)) {
            return make_error("the header " + name + " is set by the client");
        }
    }
    if (spec.body && spec.body->size() > settings_.max_request_body) {
        return make_error("the request body is larger than " +
                          std::to_string(settings_.max_request_body) + " bytes");
    }
    auto target = parse_target(spec.url, nullptr);
    if (!target) {
        return make_error(target.error());
    }
    if (!url_in_scope(target->parts, scope)) {
        return make_error("url not allowed by the scope: " + spec.url);
    }

    auto transfer = std::make_shared<Transfer>();
    transfer->spec = spec;
    transfer->scope = scope;
    transfer->settings = &settings_;
    transfer->target = std::move(target.value());
    // Methods are case-sensitive, but the common ones are meant whatever their case.
    transfer->method = spec.method;
    // "post" becomes "POST", while an unlisted method such as "purge" keeps its spelling.
    // configure and follow_redirect compare with the upper-case names and depend on this.
    for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        if (iequals(known, spec.method)) {
            transfer->method = std::string(known);
        }
    }
    transfer->body = spec.body;
    transfer->page_headers = spec.headers;

    std::lock_guard lock(mutex_);
    // Tested under the same lock that shutdown sets it under, so no transfer can enter the map
    // after shutdown has emptied it.
    if (shut_down_) {
        return make_error("the HTTP client has stopped");
    }
    // Finished responses count too until they are read to the end, so a page that leaves bodies
    // unread uses up this limit until the idle ones are dropped.
    if (transfers_.size() >= settings_.max_requests) {
        return make_error("too many requests in flight (at most " +
                          std::to_string(settings_.max_requests) + ")");
    }
    transfer->id = next_id_++;
    transfers_.emplace(transfer->id, transfer);
    return transfer->id;
}

void HttpClient::send(std::uint64_t id, HeadAnswer done) {
    auto t = find(id);
    if (!t) {
        done(make_error("unknown request id " + std::to_string(id)));
        return;
    }
    // Kept behind a shared pointer because the job takes it along, yet it is needed here again
    // when the job is refused. In either case done gets its answer.
    auto answer = std::make_shared<HeadAnswer>(std::move(done));
    if (!driver_->post([this, t, answer] { driver_->start_send(t, std::move(*answer)); })) {
        (*answer)(make_error("the HTTP client has stopped"));
    }
}

void HttpClient::read_body(std::uint64_t id, ChunkAnswer done) {
    auto t = find(id);
    if (!t) {
        done(make_error("unknown request id " + std::to_string(id)));
        return;
    }
    auto answer = std::make_shared<ChunkAnswer>(std::move(done));
    if (!driver_->post([this, t, answer] { driver_->read(t, std::move(*answer)); })) {
        (*answer)(make_error("the HTTP client has stopped"));
    }
}

// Returns without waiting for the transfer to end. Removing the id under the lock decides between
// two cancels: the first succeeds, the second is told that the id is unknown.
Status HttpClient::cancel(std::uint64_t id) {
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(id);
        if (it == transfers_.end()) {
            return make_error("unknown request id " + std::to_string(id));
        }
        t = std::move(it->second);
        transfers_.erase(it);
    }
    // Set before the job is posted, so a send or read queued earlier sees it, and a hop that
    // finishes before the abort runs leaves the answers to that abort.
    t->cancelled = true;
    (void)driver_->post([this, t] { driver_->abort(t, "the request was cancelled"); });
    return {};
}

void HttpClient::shutdown() {
    std::map<std::uint64_t, std::shared_ptr<Transfer>> dropped;
    {
        std::lock_guard lock(mutex_);
        // A second call does nothing, so the plugin's stop and the destructor may both come here.
        if (shut_down_) {
            return;
        }
        shut_down_ = true;
        dropped.swap(transfers_);
    }
    // mutex_ is already released at this point. Jobs on the loop thread take it in forget and
    // reap_idle, and stop waits for that thread, so holding it would block both.
    for (auto& [id, t] : dropped) {
        t->cancelled = true;
        (void)driver_->post([this, t = t] { driver_->abort(t, "the request was cancelled"); });
    }
    // Once this returns neither driver thread runs, so the save below includes the last changes a
    // transfer made.
    driver_->stop();
    if (Status saved = save_cookies(); !saved) {
        support::log_line(support::LogTopic::http, "cookies not saved: {}", saved.error());
    }
}

namespace {

// A cookie jar of the update host's few cookies; anything this large is not ours.
constexpr std::size_t max_cookie_file_bytes = 4u << 20;

} // namespace

Status HttpClient::load_cookies() {
    if (settings_.cookie_file.empty() || !shared_->share) {
        return {};
    }
    support::remove_stale_temporaries(settings_.cookie_file);
    const auto now = static_cast<long long>(std::time(nullptr));
    auto lines = support::load_stored_file(
        settings_.cookie_file, max_cookie_file_bytes, support::LogTopic::http, "the cookie file",
        [now](std::string_view text) { return lasting_cookie_lines(text, now); });
    // With no lines to restore, the client starts with an empty jar; this is not reported as an
    // error from here.
    if (!lines) {
        return {};
    }
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return make_error("cannot create an HTTP client");
    }
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, shared_->share.get());
    for (const auto& line : *lines) {
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
    }
    return {};
}

// Writes the lasting cookies of the shared jar as a complete new file. Called by the saver thread
// and again at shutdown; a client without a cookie file or share has nothing to write and reports
// success.
Status HttpClient::save_cookies() {
    // A cookie file that could not be read keeps the user's cookies: it is never written over.
    if (settings_.cookie_file.empty() || !shared_->share ||
        support::keeps_unreadable(settings_.cookie_file)) {
        return {};
    }
    // Taken before the jar is read, not just around the write, so two saves cannot cross and leave
    // the older state in the file.
    std::lock_guard file_lock(cookie_file_mutex_);
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return make_error("cannot create an HTTP client");
    }
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, shared_->share.get());
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
        return make_error("cannot read the cookies");
    }
    StringList list(raw);
    const auto now = static_cast<long long>(std::time(nullptr));
    std::string text = "# Netscape HTTP Cookie File\n";
    for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
        std::string_view line(item->data);
        std::size_t tabs = 0;
        std::size_t expiry_at = 0;
        // The expiry is the fifth tab-separated field. In a line with the fields a.example, FALSE,
        // /, TRUE, 1900000000, id and 7, the fourth tab is at index 22, so expiry_at is 23 and
        // from_chars reads up to the next tab.
        for (std::size_t i = 0; i < line.size() && tabs < 4; ++i) {
            if (line[i] == '\t' && ++tabs == 4) {
                expiry_at = i + 1;
            }
        }
        long long expiry = 0;
        // A line without four tabs or without a number in that place is left out, and the rest of
        // the jar is still saved.
        if (tabs < 4 ||
            std::from_chars(line.data() + expiry_at, line.data() + line.size(), expiry).ec !=
                std::errc{}) {
            continue;
        }
        // Session cookies end with the session.
        if (expiry > now) {
            text.append(line).push_back('\n');
        }
    }
    const std::filesystem::path& file = settings_.cookie_file;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        return make_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    }
    return support::replace_file(file, text, support::Durability::flushed);
}

Status HttpPlugin::start(const shell::AppHandle& app) {
    ClientSettings settings;
    settings.transport = transport_;
    // Without a data folder cookie_file stays unset: nothing is loaded or saved, no saver thread
    // starts, and cookies last as long as the client. The plugin starts all the same.
    if (auto folder = app.app_data_dir()) {
        settings.cookie_file = folder.value() / cookie_file_name;
    } else {
        support::log_line(support::LogTopic::http, "cookies are not kept: {}", folder.error());
    }
    client_ = std::make_shared<HttpClient>(std::move(settings));
    return {};
}

void HttpPlugin::stop() {
    // Waiting callers are answered at once.
    if (client_) {
        // client_ is kept, so a command that comes after the stop is still answered with an error
        // by the client.
        client_->shutdown();
    }
}

namespace {

// A rid that is absent, negative, fractional or given as text yields nullopt, and invoke rejects
// the command.
std::optional<std::uint64_t> request_id(const nlohmann::json& args) {
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_unsigned()) {
        return std::nullopt;
    }
    return rid->get<std::uint64_t>();
}

nlohmann::json head_json(const ResponseHead& head, std::uint64_t id) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : head.headers) {
        // An array of pairs instead of an object, so that repeated headers such as set-cookie are
        // kept, in the order received.
        headers.push_back({name, value});
    }
    return {{"status", head.status},
            {"statusText", head.status_text},
            {"url", head.url},
            {"headers", std::move(headers)},
            {"rid", id}};
}

} // namespace

// Returns false for a command that is not one of its own, without touching the responder. In the
// other cases it returns true, even when the command is rejected; true means handled, not
// successful.
bool HttpPlugin::invoke(const shell::AppHandle& /*app*/, shell::Invoke& invoke) {
    const std::string& command = invoke.command;
    if (command != "fetch" && command != "fetch_send" && command != "fetch_read_body" &&
        command != "fetch_cancel" && command != "fetch_cancel_body") {
        return false;
    }
    const shell::Responder& responder = invoke.responder;
    // Without a scope there is nothing to check an address against, so the command is refused
    // instead of being let through.
    if (!invoke.scope) {
        responder.reject(command + " needs a scope to check addresses against");
        return true;
    }
    if (!client_) {
        responder.reject("the HTTP client is not running");
        return true;
    }
    if (command == "fetch") {
        auto config = invoke.args.find("clientConfig");
        if (config == invoke.args.end()) {
            responder.reject("invalid args `clientConfig`: expected an object");
            return true;
        }
        auto spec = request_spec_from_json(*config);
        if (!spec) {
            responder.reject(spec.error());
            return true;
        }
        auto id = client_->create(spec.value(), *invoke.scope);
        if (id) {
            responder.resolve(nlohmann::json(id.value()));
        } else {
            responder.reject(id.error());
        }
        return true;
    }
    auto id = request_id(invoke.args);
    if (!id) {
        responder.reject("invalid args `rid` for command `" + command + "`: expected a request id");
        return true;
    }
    // Both commands do the same, because one id stands for the request and its body. A body
    // already read to the end has no id left, and cancelling it is rejected as unknown.
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
        Status cancelled = client_->cancel(*id);
        if (cancelled) {
            responder.resolve(nlohmann::json(nullptr));
        } else {
            responder.reject(cancelled.error());
        }
        return true;
    }
    if (command == "fetch_send") {
        // The answer usually comes later and on the client's thread, when invoke has long
        // returned. The lambda therefore holds copies of the responder and the id, not references.
        client_->send(*id, [responder, id = *id](Result<ResponseHead> head) {
            if (head) {
                responder.resolve(head_json(head.value(), id));
            } else {
                responder.reject(head.error());
            }
        });
        return true;
    }
    client_->read_body(*id, [responder](Result<BodyChunk> chunk) {
        if (chunk) {
            // JSON text cannot carry arbitrary bytes, so the chunk travels as base64. The page
            // goes on reading until done is true.
            responder.resolve(nlohmann::json{{"data", base64(chunk->data)}, {"done", chunk->done}});
        } else {
            responder.reject(chunk.error());
        }
    });
    return true;
}

} // namespace merrowtalk::plugins::http
