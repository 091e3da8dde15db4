// One page request's time with an empty cookie jar and with a full one (3,000 cookies of 4 KB, a
// domain's worth of them for the request's own host), in one run: the goal is at most 1.2 times.
// Each response sets a cookie, so the jar takes a change and is written (at most once a second)
// as the requests go on. The full jar's request carries what fits of its host's cookies, one of
// 4 KB; so that the ratio is the jar's own cost and not that of the bytes its host asked to be
// sent, the empty jar's request is also timed with a header of that size.
#include "net/cookie_limits.hpp"
#include "plugins/http/http_client.hpp"
#include "settings_folder.hpp"
#include "support/https_test_host.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::plugins::http {
namespace {

constexpr const char* host_name = "updates.merrowtalk.org";

testing::HttpsTestHost& shared_host() {
    static testing::HttpsTestHost host(host_name);
    static bool served = [] {
        host.serve("/data", [](const httplib::Request&, httplib::Response& response) {
            static std::atomic<int> seen{0};
            response.set_header("Set-Cookie",
                                "seen=" + std::to_string(++seen) + "; Max-Age=3600; Path=/");
            response.set_content("ok", "text/plain");
        });
        return true;
    }();
    (void)served;
    return host;
}

// A jar as full as it gets: the request's host has its 180 cookies, other domains the rest.
std::string full_jar_text() {
    std::string text(net::cookie_file_header);
    std::size_t count = 0;
    for (int d = 0; count < net::max_cookies; ++d) {
        const std::string domain = d == 0 ? host_name : "d" + std::to_string(d) + ".example.org";
        for (std::size_t i = 0; i < net::max_cookies_per_domain && count < net::max_cookies;
             ++i, ++count) {
            const std::string name = "c" + std::to_string(i);
            text += domain + "\tFALSE\t/\tTRUE\t4102444800\t" + name + "\t" +
                    std::string(net::max_cookie_name_value_bytes - name.size(), 'v') + "\n";
        }
    }
    return text;
}

// A GET to its last byte; false when it failed.
bool fetch(HttpClient& client, const RequestSpec& spec, const context::CommandScope& scope) {
    auto id = client.create(spec, scope);
    if (!id) {
        return false;
    }
    std::promise<bool> sent;
    client.send(*id, [&](Result<ResponseHead> head) { sent.set_value(static_cast<bool>(head)); });
    if (!sent.get_future().get()) {
        return false;
    }
    for (;;) {
        std::promise<Result<BodyChunk>> chunk;
        client.read_body(*id, [&](Result<BodyChunk> got) { chunk.set_value(std::move(got)); });
        auto got = chunk.get_future().get();
        if (!got) {
            return false;
        }
        if (got->done) {
            return true;
        }
    }
}

// A client on a settings folder of its own, with an empty or a full jar.
class Client {
public:
    enum class Jar { empty, empty_with_4_kb_header, full };

    explicit Client(Jar jar) : folder_(bench::settings_folder(true)) {
        ClientSettings settings;
        settings.transport = shared_host().transport();
        settings.cookie_file = folder_ / ".cookies";
        if (jar == Jar::full) {
            std::ofstream(settings.cookie_file, std::ios::binary) << full_jar_text();
        }
        client_ = std::make_unique<HttpClient>(std::move(settings));
        scope_.allow = {{{"url", std::string("https://") + host_name + "/*"}}};
        spec_.url = std::string("https://") + host_name + "/data";
        if (jar == Jar::empty_with_4_kb_header) {
            spec_.headers = {{"X-Padding", std::string(net::max_cookie_name_value_bytes, 'v')}};
        }
    }
    ~Client() {
        client_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request's time, or none when it failed.
    std::optional<double> timed_request() {
        const auto began = std::chrono::steady_clock::now();
        if (!fetch(*client_, spec_, scope_)) {
            return std::nullopt;
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count();
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<HttpClient> client_;
    context::CommandScope scope_;
    RequestSpec spec_;
};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

// The clients take turns, so that whatever else the machine does falls on each alike; the
// counters are the median times in microseconds and the full jar's ratios to the empty one's.
void BM_PageRequestEmptyAndFullJar(benchmark::State& state) {
    Client empty(Client::Jar::empty);
    Client padded(Client::Jar::empty_with_4_kb_header);
    Client full(Client::Jar::full);
    // The connections are made before the timing starts.
    if (!empty.timed_request() || !padded.timed_request() || !full.timed_request()) {
        state.SkipWithError("the request failed");
        return;
    }
    std::vector<double> empty_us;
    std::vector<double> padded_us;
    std::vector<double> full_us;
    for (auto _ : state) {
        auto a = empty.timed_request();
        auto b = padded.timed_request();
        auto c = full.timed_request();
        if (!a || !b || !c) {
            state.SkipWithError("the request failed");
            return;
        }
        empty_us.push_back(*a);
        padded_us.push_back(*b);
        full_us.push_back(*c);
    }
    state.counters["empty_us"] = median(empty_us);
    state.counters["empty_4kb_us"] = median(padded_us);
    state.counters["full_us"] = median(full_us);
    state.counters["full_over_empty"] = median(full_us) / median(empty_us);
    state.counters["full_over_empty_4kb"] = median(full_us) / median(padded_us);
}
BENCHMARK(BM_PageRequestEmptyAndFullJar)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace merrowtalk::plugins::http
