#include "plugins/http_client.hpp"

#include "plugins/cookie_file.hpp"
#include "plugins/url_scope.hpp"
#include "support/atomic_file.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <curl/curl.h>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <sstream>

namespace merrowtalk::plugins::http {
namespace {

constexpr std::size_t max_url_bytes = 16u << 10;
constexpr std::size_t max_header_bytes = 256u << 10;
constexpr unsigned max_redirections_allowed = 20;
constexpr std::chrono::milliseconds max_connect_timeout{600'000};
constexpr std::chrono::milliseconds poll_interval{500};

struct EasyDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiDeleter {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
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
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using StringList = std::unique_ptr<curl_slist, ListDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

bool append(StringList& list, const char* item) {
    curl_slist* grown = curl_slist_append(list.get(), item);
    if (grown == nullptr) {
        return false;
    }
    (void)list.release();
    list.reset(grown);
    return true;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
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
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool valid_header_value(std::string_view value) {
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
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return iequals(n, name); }) ||
           (name.size() >= 6 && iequals(name.substr(0, 6), "proxy-"));
}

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

bool valid_host(std::string_view host) {
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
        });
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), is_host_char);
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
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
        const bool default_port = (target.parts.scheme == "http" && *port == "80") ||
                                  (target.parts.scheme == "https" && *port == "443");
        target.parts.port = default_port ? "" : *port;
    }
    target.parts.path = url_part(u, CURLUPART_PATH).value_or("/");
    target.parts.query = url_part(u, CURLUPART_QUERY).value_or("");
    // The fragment never leaves the client.
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u, CURLUPART_SCHEME, target.parts.scheme.c_str(), 0);
    curl_url_set(u, CURLUPART_HOST, target.parts.host.c_str(), 0);
    auto full = url_part(u, CURLUPART_URL);
    if (!full) {
        return make_error("invalid URL: " + owned);
    }
    target.text = *full;
    return target;
}

bool same_origin(const context::Url& a, const context::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string base64(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    const std::size_t length =
        sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(length, '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(length - 1); // the terminating NUL
    return out;
}

Result<std::string> body_from_json(const nlohmann::json& data) {
    if (data.is_string()) {
        return data.get<std::string>();
    }
    if (data.is_array()) {
        std::string bytes;
        bytes.reserve(data.size());
        for (const auto& item : data) {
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
        if (!redirects->is_number_unsigned() ||
            redirects->get<std::uint64_t>() > max_redirections_allowed) {
            return make_error("invalid args `maxRedirections`: expected 0 to 20");
        }
        spec.max_redirections = static_cast<unsigned>(redirects->get<std::uint64_t>());
    }
    if (auto timeout = config.find("connectTimeout");
        timeout != config.end() && !timeout->is_null()) {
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
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

struct HttpClient::Transfer {
    enum class Phase { created, sending, response };

    std::uint64_t id = 0;
    RequestSpec spec;
    context::CommandScope scope;
    const ClientSettings* settings = nullptr;

    // Made with the transfer and kept until it goes: other threads wake it.
    MultiHandle multi;

    // Touched by the thread that drives the transfer (holding `driving`), and by its callbacks.
    std::mutex driving;
    EasyHandle easy; // one per hop
    Target target;
    std::string method;
    std::optional<std::string> body;
    HeaderList page_headers;
    StringList header_list;
    StringList connect_to;
    bool attached = false;
    long status = 0;
    std::string status_text;
    HeaderList headers;
    std::size_t header_bytes = 0;
    std::optional<std::string> location;
    bool headers_complete = false;
    bool redirect_pending = false;
    bool headers_too_large = false;
    bool cookies_changed = false;
    std::string buffer;
    std::uint64_t received = 0;
    bool too_large = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    char error_text[CURL_ERROR_SIZE] = {};

    // Touched by any thread.
    std::atomic<bool> cancelled{false};
    std::atomic<int> busy{0};
    std::mutex state;
    Phase phase = Phase::created;
    std::chrono::steady_clock::time_point touched = std::chrono::steady_clock::now();

    // A caller's use, counted in `busy` once taken: at its end the transfer counts as touched and
    // the idle clean-up may take it again.
    struct Hold {
        Transfer& t;
        explicit Hold(Transfer& transfer) : t(transfer) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            std::lock_guard lock(t.state);
            t.touched = std::chrono::steady_clock::now();
            --t.busy;
        }
    };

    ~Transfer() {
        if (attached) {
            curl_multi_remove_handle(multi.get(), easy.get());
        }
    }

    // Interrupts the driver's wait; any thread.
    void wake() { curl_multi_wakeup(multi.get()); }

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
        done = false;
        result = CURLE_OK;
        error_text[0] = '\0';
    }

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
            if (t->status >= 100 && t->status < 200) {
                return length;
            }
            t->headers_complete = true;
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
        if (iequals(name, "location")) {
            t->location = value;
        } else if (iequals(name, "set-cookie")) {
            t->cookies_changed = true;
        }
        t->headers.emplace_back(lower(name), std::move(value));
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        t->received += length;
        if (t->received > t->settings->max_response_body) {
            t->too_large = true;
            return 0;
        }
        t->buffer.append(data, length);
        return length;
    }

    // Points the easy handle at the current target with the current method and body.
    Status configure(CURLSH* share) {
        if (attached) {
            curl_multi_remove_handle(multi.get(), easy.get());
            attached = false;
        }
        // A fresh handle for each hop: nothing of the previous answer carries over.
        easy.reset(curl_easy_init());
        if (!easy) {
            return make_error("cannot create an HTTP client");
        }
        CURL* e = easy.get();
        reset_answer();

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
        set(CURLOPT_SHARE, share);
        set(CURLOPT_COOKIEFILE, "");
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
        if (method == "GET" && !body) {
            set(CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else {
            if (body || method == "POST") {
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
        if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
            return make_error("cannot start the request");
        }
        attached = true;
        return {};
    }

    std::string failure_text() const {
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

    // Runs the transfer until `ready` holds or it ends; fails on cancellation and on a server
    // that sends nothing for the stall time.
    template <class Ready>
    Status drive(Ready ready) {
        auto last_progress = std::chrono::steady_clock::now();
        std::uint64_t last_received = received;
        std::size_t last_header_bytes = header_bytes;
        while (true) {
            if (cancelled.load()) {
                return make_error("the request was cancelled");
            }
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                return make_error("request failed: the transfer broke down");
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (ready() || done) {
                return {};
            }
            const auto now = std::chrono::steady_clock::now();
            if (received != last_received || header_bytes != last_header_bytes) {
                last_received = received;
                last_header_bytes = header_bytes;
                last_progress = now;
            } else if (now - last_progress > settings->stall_timeout) {
                return make_error("request failed: the server stopped answering");
            }
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll_interval.count()),
                            nullptr);
        }
    }
};

HttpClient::HttpClient(ClientSettings settings)
    : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    shared_->share.reset(curl_share_init());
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
}

HttpClient::~HttpClient() {
    shutdown();
}

std::size_t HttpClient::in_flight() const {
    std::lock_guard lock(mutex_);
    return transfers_.size();
}

std::shared_ptr<HttpClient::Transfer> HttpClient::find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second;
}

void HttpClient::forget(std::uint64_t id) {
    std::shared_ptr<Transfer> dropped;
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    if (it != transfers_.end()) {
        dropped = std::move(it->second);
        transfers_.erase(it);
    }
}

void HttpClient::reap_idle() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Transfer>> dropped;
    std::lock_guard lock(mutex_);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        Transfer& t = *it->second;
        std::lock_guard state(t.state);
        if (t.busy.load() == 0 && now - t.touched > settings_.idle_lifetime) {
            t.cancelled = true;
            dropped.push_back(std::move(it->second));
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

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
    transfer->multi.reset(curl_multi_init());
    if (!transfer->multi) {
        return make_error("cannot create an HTTP client");
    }
    transfer->spec = spec;
    transfer->scope = scope;
    transfer->settings = &settings_;
    transfer->target = std::move(target.value());
    // Methods are case-sensitive, but the common ones are meant whatever their case.
    transfer->method = spec.method;
    for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        if (iequals(known, spec.method)) {
            transfer->method = std::string(known);
        }
    }
    transfer->body = spec.body;
    transfer->page_headers = spec.headers;

    reap_idle();
    std::lock_guard lock(mutex_);
    if (shut_down_) {
        return make_error("the HTTP client has stopped");
    }
    if (transfers_.size() >= settings_.max_requests) {
        return make_error("too many requests in flight (at most " +
                          std::to_string(settings_.max_requests) + ")");
    }
    transfer->id = next_id_++;
    transfers_.emplace(transfer->id, transfer);
    return transfer->id;
}

Result<ResponseHead> HttpClient::send(std::uint64_t id) {
    auto t = find(id);
    if (!t) {
        return make_error("unknown request id " + std::to_string(id));
    }
    {
        std::lock_guard state(t->state);
        if (t->phase != Transfer::Phase::created) {
            return make_error("request " + std::to_string(id) + " was already sent");
        }
        t->phase = Transfer::Phase::sending;
        t->touched = std::chrono::steady_clock::now();
        ++t->busy;
    }
    Transfer::Hold hold{*t};
    std::lock_guard driving(t->driving);

    auto fail = [&](std::string text) -> Result<ResponseHead> {
        forget(id);
        if (t->cookies_changed) {
            (void)save_cookies();
        }
        return make_error(std::move(text));
    };

    unsigned redirects_left = t->spec.max_redirections;
    if (Status s = t->configure(shared_->share.get()); !s) {
        return fail(s.error());
    }
    while (true) {
        Status driven = t->drive([&] { return t->headers_complete; });
        if (!driven) {
            return fail(driven.error());
        }
        if (t->redirect_pending) {
            if (redirects_left == 0) {
                return fail("request failed: too many redirects");
            }
            --redirects_left;
            auto next = parse_target(*t->location, t->target.handle.get());
            if (!next) {
                return fail("request failed: the redirect is not a valid address: " + next.error());
            }
            if (!url_in_scope(next->parts, t->scope)) {
                return fail("request failed: redirect to a URL outside the scope: " + next->text);
            }
            const long status = t->status;
            if ((status == 303 && t->method != "HEAD") ||
                ((status == 301 || status == 302) && t->method == "POST")) {
                t->method = "GET";
                t->body.reset();
                std::erase_if(t->page_headers, [](const auto& header) {
                    return iequals(header.first, "content-type");
                });
            }
            // Credentials the page gave for one origin stay with it.
            if (!same_origin(t->target.parts, next->parts)) {
                std::erase_if(t->page_headers, [](const auto& header) {
                    return iequals(header.first, "authorization") ||
                           iequals(header.first, "cookie");
                });
            }
            t->target = std::move(next.value());
            if (Status s = t->configure(shared_->share.get()); !s) {
                return fail(s.error());
            }
            continue;
        }
        if (!t->headers_complete) {
            return fail(t->done && t->result != CURLE_OK ? t->failure_text()
                                                         : "request failed: no answer");
        }
        break;
    }
    if (t->cookies_changed) {
        t->cookies_changed = false;
        if (Status saved = save_cookies(); !saved) {
            support::log_line(support::LogTopic::http, "cookies not saved: {}", saved.error());
        }
    }
    ResponseHead head;
    head.status = t->status;
    head.status_text = t->status_text;
    head.url = t->target.text;
    head.headers = t->headers;
    {
        std::lock_guard state(t->state);
        t->phase = Transfer::Phase::response;
    }
    return head;
}

Result<BodyChunk> HttpClient::read_body(std::uint64_t id) {
    auto t = find(id);
    if (!t) {
        return make_error("unknown request id " + std::to_string(id));
    }
    {
        std::lock_guard state(t->state);
        if (t->phase != Transfer::Phase::response) {
            return make_error("request " + std::to_string(id) + " has no response to read yet");
        }
        t->touched = std::chrono::steady_clock::now();
        ++t->busy;
    }
    Transfer::Hold hold{*t};
    std::lock_guard driving(t->driving);

    if (t->buffer.empty() && !t->done) {
        Status driven = t->drive([&] { return !t->buffer.empty(); });
        if (!driven) {
            forget(id);
            return make_error(driven.error());
        }
    }
    if (t->done && t->result != CURLE_OK) {
        forget(id);
        return make_error(t->failure_text());
    }
    BodyChunk chunk;
    const std::size_t take = std::min(t->buffer.size(), settings_.max_chunk);
    chunk.data = t->buffer.substr(0, take);
    t->buffer.erase(0, take);
    chunk.done = t->done && t->buffer.empty();
    if (chunk.done) {
        forget(id);
    }
    return chunk;
}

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
    t->cancelled = true;
    t->wake();
    return {};
}

void HttpClient::shutdown() {
    std::map<std::uint64_t, std::shared_ptr<Transfer>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            return;
        }
        shut_down_ = true;
        dropped.swap(transfers_);
    }
    for (auto& [id, t] : dropped) {
        t->cancelled = true;
        t->wake();
    }
    if (Status saved = save_cookies(); !saved) {
        support::log_line(support::LogTopic::http, "cookies not saved: {}", saved.error());
    }
}

Status HttpClient::load_cookies() {
    if (settings_.cookie_file.empty() || !shared_->share) {
        return {};
    }
    std::error_code ec;
    if (!std::filesystem::exists(settings_.cookie_file, ec)) {
        return {};
    }
    std::ifstream in(settings_.cookie_file, std::ios::binary);
    if (!in) {
        return make_error("cannot open " + settings_.cookie_file.string());
    }
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return make_error("cannot create an HTTP client");
    }
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, shared_->share.get());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& line :
         restorable_cookie_lines(text, static_cast<long long>(std::time(nullptr)))) {
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
    }
    return {};
}

Status HttpClient::save_cookies() {
    if (settings_.cookie_file.empty() || !shared_->share) {
        return {};
    }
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
        for (std::size_t i = 0; i < line.size() && tabs < 4; ++i) {
            if (line[i] == '\t' && ++tabs == 4) {
                expiry_at = i + 1;
            }
        }
        long long expiry = 0;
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
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    return support::replace_file(file, temporary, text, support::Durability::flushed);
}

Status HttpPlugin::start(const shell::AppHandle& app) {
    ClientSettings settings;
    settings.transport = transport_;
    if (auto folder = app.app_data_dir()) {
        settings.cookie_file = folder.value() / cookie_file_name;
    } else {
        support::log_line(support::LogTopic::http, "cookies are not kept: {}", folder.error());
    }
    client_ = std::make_shared<HttpClient>(std::move(settings));
    workers_ = std::make_unique<shell::AsyncRuntime>(worker_threads);
    return {};
}

void HttpPlugin::stop() {
    // Cancelled transfers let their workers go at once.
    if (client_) {
        client_->shutdown();
    }
    if (workers_) {
        workers_->shutdown();
    }
}

namespace {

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
        headers.push_back({name, value});
    }
    return {{"status", head.status},
            {"statusText", head.status_text},
            {"url", head.url},
            {"headers", std::move(headers)},
            {"rid", id}};
}

} // namespace

bool HttpPlugin::invoke(const shell::AppHandle& /*app*/, shell::Invoke& invoke) {
    const std::string& command = invoke.command;
    if (command != "fetch" && command != "fetch_send" && command != "fetch_read_body" &&
        command != "fetch_cancel" && command != "fetch_cancel_body") {
        return false;
    }
    const shell::Responder& responder = invoke.responder;
    if (!invoke.scope) {
        responder.reject(command + " needs a scope to check addresses against");
        return true;
    }
    if (!client_ || !workers_) {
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
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
        Status cancelled = client_->cancel(*id);
        if (cancelled) {
            responder.resolve(nlohmann::json(nullptr));
        } else {
            responder.reject(cancelled.error());
        }
        return true;
    }
    std::weak_ptr<HttpClient> weak = client_;
    const bool send = command == "fetch_send";
    workers_->spawn([weak, responder, id = *id, send] {
        auto client = weak.lock();
        if (!client) {
            responder.reject("the HTTP client has stopped");
            return;
        }
        if (send) {
            auto head = client->send(id);
            if (head) {
                responder.resolve(head_json(head.value(), id));
            } else {
                responder.reject(head.error());
            }
            return;
        }
        auto chunk = client->read_body(id);
        if (chunk) {
            responder.resolve(nlohmann::json{{"data", base64(chunk->data)}, {"done", chunk->done}});
        } else {
            responder.reject(chunk.error());
        }
    });
    return true;
}

} // namespace merrowtalk::plugins::http
