/*
 * Performs one blocking HTTPS GET through libcurl. https_get configures a handle and runs the
 * transfer, during which libcurl calls on_header, on_body and on_progress with a Transfer that
 * lives on https_get's stack. A header or body callback that wants to stop sets a flag there and
 * returns a value libcurl takes as a failure; https_get reads the flags afterwards to choose its
 * result. An answer with a status outside 200 to 299 comes back as a response with an empty body,
 * not as an error.
 */
#include "plugins/updater/https_client.hpp"

#include <charconv>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>

namespace merrowtalk::plugins::updater {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using StringList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl copies the text, so `item` need not outlive the call. On failure the old list is
// untouched and still owned by `list`.
bool append(StringList& list, const std::string& item) {
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) {
        return false;
    }
    (void)list.release();
    // For a non-empty list libcurl returns the same head, so a reset without the release before it
    // would free the list being kept.
    list.reset(grown);
    return true;
}

// The once_flag makes threads that start their first request together wait for a single
// initialisation.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool success_status(long status) {
    return status >= 200 && status <= 299;
}

// The flags are needed because libcurl reports a refusal by on_header and one by on_body with the
// same write error; the result code alone cannot tell a large body from a sink that stopped.
struct Transfer {
    CURL* easy = nullptr;
    const HttpGetOptions* options = nullptr;
    HttpResponse response;
    std::uint64_t received = 0;
    bool status_refused = false;
    bool sink_refused = false;
    bool too_large = false;
};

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

// Folds ASCII letters only, so the locale plays no part: 'C' (67) becomes 'c' (99).
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// libcurl passes one header line per call, not null-terminated. Returning anything but the line's
// length ends the transfer.
extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim answer) starts afresh.
        transfer->response.content_length.reset();
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // The headers are complete: an announced body over the limit is refused before it comes.
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        std::uint64_t limit = transfer->options->max_body;
        // Only a successful answer is measured, so a long error page is still reported by its
        // status. An answer without a usable length passes here and is counted in on_body instead.
        if (success_status(status) && limit != 0 && transfer->response.content_length &&
            *transfer->response.content_length > limit) {
            transfer->too_large = true;
            return 0;
        }
        return line.size();
    }
    auto colon = line.find(':');
    // Header names are case-insensitive. "content-length: 120\r\n" yields 120; a value that does
    // not parse leaves the length unset.
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length")) {
        transfer->response.content_length = parse_content_length(trim(line.substr(colon + 1)));
    }
    return line.size();
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // Stops at the first chunk of an unsuccessful answer, so neither the sink nor the body gets
    // any of it.
    if (!success_status(status)) {
        transfer->response.status = status;
        transfer->status_refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    std::string_view chunk(data, length);
    const auto& options = *transfer->options;
    // `received` never exceeds a non-zero limit, so the subtraction cannot wrap, whereas a sum of
    // the two could. With a limit of 10 and 8 received, a chunk of 3 is refused because 3 > 2. A
    // limit of 0 means none.
    if (options.max_body != 0 && length > options.max_body - transfer->received) {
        transfer->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->received += length;
    if (options.sink) {
        bool keep_going = false;
        // An exception must not unwind through libcurl's C frames, so it counts as a refusal by
        // the sink.
        try {
            keep_going = options.sink(chunk, transfer->response.content_length);
        } catch (...) {
            keep_going = false;
        }
        if (!keep_going) {
            transfer->sink_refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
    transfer->response.body.append(chunk);
    return length;
}

// Polled by libcurl during the transfer. A non-zero return ends it with CURLE_ABORTED_BY_CALLBACK,
// which https_get reports as `stopped`.
extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->options->stop.stop_requested() ? 1 : 0;
}

} // namespace

// Accepts one optional '+' and then digits only: "+42" gives 42, while "+", "-1" and "4 2" give
// nothing. A number beyond 64 bits also gives nothing, through the from_chars error.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc{} || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return parsed;
}

HttpResult https_get(const std::string& url, const HttpClientSettings& settings,
                     const HttpGetOptions& options) {
    auto client_error = [](std::string text) {
        return HttpError{HttpFailure::client, std::move(text)};
    };
    global_init();
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return client_error("cannot create an HTTP client");
    }
    CURL* e = easy.get();
    Transfer transfer;
    transfer.easy = e;
    transfer.options = &options;
    // Starts zeroed so that an empty first character later shows that libcurl wrote no detail.
    char error_text[CURL_ERROR_SIZE] = {};

    StringList headers;
    for (const auto& [name, value] : settings.headers) {
        if (!append(headers, fmt::format("{}: {}", name, value))) {
            return client_error("cannot build the request headers");
        }
    }
    StringList connect_to;
    for (const auto& mapping : settings.transport.connect_to) {
        if (!append(connect_to, mapping)) {
            return client_error("cannot build the connect-to list");
        }
    }

    bool set_ok = true;
    // After the first failure the remaining options are skipped, and the single check of `set_ok`
    // below covers them all before anything is sent.
    auto set = [&](CURLoption option, auto value) {
        set_ok = set_ok && curl_easy_setopt(e, option, value) == CURLE_OK;
    };
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Without following, a redirect is the final answer and returns with its 3xx status.
    if (settings.redirects == RedirectPolicy::limited) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
    } else {
        set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.transport.ca_file) {
        set(CURLOPT_CAINFO, settings.transport.ca_file->c_str());
    }
    if (connect_to) {
        set(CURLOPT_CONNECT_TO, connect_to.get());
    }
    if (headers) {
        set(CURLOPT_HTTPHEADER, headers.get());
    }
    if (!settings.user_agent.empty()) {
        set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    }
    // Zero or a negative time-out leaves the option unset, so the transfer has no overall time
    // limit.
    if (settings.timeout.count() > 0) {
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
    }
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &transfer);
    if (!set_ok) {
        return client_error("cannot configure the HTTP client");
    }

    CURLcode code = curl_easy_perform(e);
    // Must come before the check of `code`: on_body ended the transfer on purpose, so libcurl
    // reports an error although the caller is due a response.
    if (transfer.status_refused) {
        transfer.response.body.clear();
        return std::move(transfer.response);
    }
    if (code != CURLE_OK) {
        // Our own refusals are tested before libcurl's code, which would otherwise turn them into
        // a plain transport failure.
        if (transfer.too_large) {
            return HttpError{HttpFailure::too_large, "the answer is too large"};
        }
        if (transfer.sink_refused) {
            return HttpError{HttpFailure::sink_refused, "the transfer was stopped by its receiver"};
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            return HttpError{HttpFailure::stopped, "the transfer was cancelled"};
        }
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return HttpError{code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::timed_out
                                                          : HttpFailure::transport,
                         "request failed: " + text};
    }
    // on_body does not run for an answer without a body, so the status is read here.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (!success_status(transfer.response.status)) {
        transfer.response.body.clear();
    }
    return std::move(transfer.response);
}

} // namespace merrowtalk::plugins::updater
