#include "plugins/http/transfer.hpp"

#include "net/cookie_jar.hpp"
#include "net/header_text.hpp"

#include <algorithm>

namespace merrowtalk::plugins::http {
namespace {

constexpr std::size_t max_header_bytes = 256u << 10;

} // namespace

void HttpClient::Transfer::reset_answer() {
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

size_t HttpClient::Transfer::on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    t->header_bytes += length;
    if (t->header_bytes > max_header_bytes) {
        t->headers_too_large = true;
        return 0;
    }
    if (line.size() >= 5 && net::iequals(line.substr(0, 5), "HTTP/")) {
        // A new answer: after an interim 1xx one, everything so far belonged to that. Curl
        // takes the protocol's name in any case.
        t->headers.clear();
        t->location.reset();
        t->headers_complete = false;
        const std::size_t first = line.find(' ');
        std::string_view rest = first == std::string_view::npos
                                    ? std::string_view()
                                    : net::trim_header_line(line.substr(first + 1));
        // The code that curl read, and acts on: it takes some lines that are not well formed.
        long code = 0;
        curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
        t->status = code;
        t->status_text =
            rest.size() > 4 ? std::string(net::trim_header_line(rest.substr(4))) : std::string();
        return length;
    }
    // Curl ends the head at a line that starts with a line end, and only there: a line of
    // blanks is a field's continuation to it.
    if (line.starts_with('\r') || line.starts_with('\n')) {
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
    if (colon == std::string_view::npos) {
        return length;
    }
    std::string name(net::trim_header_line(line.substr(0, colon)));
    if (name.empty()) {
        return length; // no field without a name, blanks before the colon or not
    }
    std::string value(net::trim_header_line(line.substr(colon + 1)));
    if (net::iequals(name, "location")) {
        t->location = value;
    }
    t->headers.emplace_back(net::lower_ascii(name), std::move(value));
    return length;
}

size_t HttpClient::Transfer::on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Every byte is taken and counted, never handed back with a pause: curl would keep what a
    // compressed body goes on expanding to where this limit cannot see it. The client stops
    // reading between passes instead once the buffer is full.
    t->received += length;
    if (t->received > t->settings->max_response_body) {
        t->too_large = true;
        return 0;
    }
    t->buffer.append(data, length);
    return length;
}

Status HttpClient::Transfer::configure() {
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
        has_content_type = has_content_type || net::iequals(name, "content-type");
        std::string line = name;
        line.append(": ").append(value);
        if (!net::append(header_list, line.c_str())) {
            return make_error("cannot build the request headers");
        }
    }
    // curl would otherwise add a form content type, and wait for "100 Continue" on big
    // bodies.
    if (!net::append(header_list, "Expect:") ||
        (!has_content_type && !net::append(header_list, "Content-Type:"))) {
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
    if (!net::set_transport(e, settings->transport, connect_to)) {
        return make_error("cannot configure the HTTP client");
    }
    set(CURLOPT_NOSIGNAL, 1L);
    ok = ok && net::CookieJar::give(e, hop_cookies);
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
    return {};
}

std::string HttpClient::Transfer::failure_text(CURLcode result) const {
    // Curl refuses a head line longer than it keeps (100 KB) as if memory had run out.
    if (headers_too_large || (result == CURLE_OUT_OF_MEMORY && !headers_complete)) {
        return "the response headers are too large";
    }
    if (too_large) {
        return "the response body is larger than " + std::to_string(settings->max_response_body) +
               " bytes";
    }
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return "request failed: " + text;
}

ResponseHead HttpClient::Transfer::head() const {
    ResponseHead head;
    head.status = status;
    head.status_text = status_text;
    head.url = target.text;
    head.headers = headers;
    return head;
}

} // namespace merrowtalk::plugins::http
