/*
 * Performs one blocking HTTPS GET through libcurl and turns the outcome into either a response or
 * a typed error. `https_get` configures a handle and runs it; while it runs, curl calls back with
 * header lines, body chunks and progress ticks. These callbacks share one `Transfer` on the
 * caller's stack, where they gather the response and note why they cut a transfer short. Curl
 * reports such cuts only as a general failure code, so the flags are read afterwards to tell a
 * refused status, an oversized body and an unwilling sink apart.
 */
#include "net/https_client.hpp"

#include "net/curl.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>

namespace merrowtalk::net {
namespace {

bool success_status(long status) {
    return status >= 200 && status <= 299;
}

// `options` is borrowed from the caller of `https_get`, and the flags are set just before a
// callback makes curl give up.
struct Transfer {
    CURL* easy = nullptr;
    const HttpGetOptions* options = nullptr;
    HttpResponse response;
    // Body bytes accepted so far; never above `max_body` when that limit is set.
    std::uint64_t received = 0;
    bool status_refused = false;
    bool sink_refused = false;
    bool too_large = false;
};

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (read_head_line(line, transfer->response.content_length) == HeadLine::end) {
        // The headers are complete: an announced body over the limit is refused before it comes.
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        if (announced_too_large(status, transfer->response.content_length,
                                transfer->options->max_body)) {
            transfer->too_large = true;
            // Curl takes a count other than the line's length as an error and ends the transfer.
            return 0;
        }
    }
    return line.size();
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // The body of a non-2xx answer is never delivered: the transfer stops at its first chunk, and
    // `https_get` still returns the status as a response, not as an error.
    if (!success_status(status)) {
        transfer->response.status = status;
        transfer->status_refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    std::string_view chunk(data, length);
    const auto& options = *transfer->options;
    // Subtracting cannot wrap, as `received` stays within the limit, while adding `length` to it
    // could. With a limit of 10 and 8 received, a chunk of 2 passes and one of 3 is refused whole.
    if (options.max_body != 0 && length > options.max_body - transfer->received) {
        transfer->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->received += length;
    if (options.sink) {
        bool keep_going = false;
        // An exception must not unwind through curl's C frames, so a throwing sink counts as one
        // that refused.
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

// Curl also calls this while no data arrives, so a stop request is noticed on a stalled
// connection. A nonzero result aborts the transfer.
extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->options->stop.stop_requested() ? 1 : 0;
}

} // namespace

HeadLine read_head_line(std::string_view line, std::optional<std::uint64_t>& content_length) {
    if (line.size() >= 5 && iequals(line.substr(0, 5), "HTTP/")) {
        // A new answer (after a redirect or an interim answer) starts afresh. Curl takes the
        // protocol's name in any case.
        content_length.reset();
        return HeadLine::status;
    }
    // Curl ends the head at a line that starts with a line end, and only there.
    if (line.starts_with('\r') || line.starts_with('\n')) {
        return HeadLine::end;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        iequals(trim_header_line(line.substr(0, colon)), "content-length")) {
        // If the field is repeated, the last one wins.
        content_length = parse_content_length(trim_header_line(line.substr(colon + 1)));
    }
    return HeadLine::field;
}

// A limit of 0 means none, and a body of exactly `max_body` is allowed. Without an announced
// length, only the running count in `on_body` enforces the limit.
bool announced_too_large(long status, std::optional<std::uint64_t> content_length,
                         std::uint64_t max_body) {
    return success_status(status) && max_body != 0 && content_length && *content_length > max_body;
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
    char error_text[CURL_ERROR_SIZE] = {};

    StringList headers;
    for (const auto& [name, value] : settings.headers) {
        if (!append(headers, fmt::format("{}: {}", name, value).c_str())) {
            return client_error("cannot build the request headers");
        }
    }
    // Declared here so that it outlives `curl_easy_perform`, since curl keeps pointers to its
    // lists and does not copy them.
    StringList connect_to;

    // After the first option that fails, the rest are skipped, so one check before the transfer
    // covers them all.
    bool set_ok = true;
    auto set = [&](CURLoption option, auto value) {
        set_ok = set_ok && curl_easy_setopt(e, option, value) == CURLE_OK;
    };
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // When redirects are not followed, a 3xx comes back to the caller as an ordinary response with
    // its status.
    if (settings.redirects == RedirectPolicy::limited) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
    } else {
        set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    set_ok = set_ok && set_transport(e, settings.transport, connect_to);
    if (headers) {
        set(CURLOPT_HTTPHEADER, headers.get());
    }
    if (!settings.user_agent.empty()) {
        set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    }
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
    // Must come before the check of `code`, which holds a write error here although the server did
    // answer.
    if (transfer.status_refused) {
        transfer.response.body.clear();
        return std::move(transfer.response);
    }
    if (code != CURLE_OK) {
        if (transfer.too_large) {
            return HttpError{HttpFailure::too_large, "the answer is too large"};
        }
        if (transfer.sink_refused) {
            return HttpError{HttpFailure::sink_refused, "the transfer was stopped by its receiver"};
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            return HttpError{HttpFailure::stopped, "the transfer was cancelled"};
        }
        // The buffer stays empty when curl has no details to add; the code's general text then
        // stands in.
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return HttpError{code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::timed_out
                                                          : HttpFailure::transport,
                         "request failed: " + text};
    }
    // A non-2xx answer without a body never reaches `on_body`, so its status is first read here.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (!success_status(transfer.response.status)) {
        transfer.response.body.clear();
    }
    return std::move(transfer.response);
}

} // namespace merrowtalk::net
