/*
 * Times a full update check against an HTTPS host on this machine, next to a bare curl fetch of
 * the same manifest, so that the gap between the two shows what the service adds. Both benchmarks
 * take the host from one function and reach it through its transport settings. The first builds an
 * app and a service outside the timed loop and repeats only the check; the second builds a new
 * curl client for every request.
 */
#include "desktop_updates/create_update_service.hpp"
#include "desktop_updates/update_check.hpp"
#include "settings_folder.hpp"
#include "support/headless_backend.hpp"
#include "support/https_test_host.hpp"
#include "support/test_app.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace merrowtalk::updates {
namespace {

constexpr const char* update_host = "updates.merrowtalk.org";
constexpr const char* manifest_path = "/updates/preview.json";
constexpr const char* manifest =
    R"({"version":"1.11.0","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z","platforms":)"
    R"({"linux-x86_64":{"url":"https://updates.merrowtalk.org/downloads/Merrowtalk_1.11.0_x86_64-setup.run",)"
    R"("signature":"c2lnbmF0dXJl"}}})";

// The static host is built by whichever benchmark runs first and then lives until the process
// ends. Each call registers the manifest again, with the same answer.
testing::HttpsTestHost& shared_host() {
    static testing::HttpsTestHost host(update_host);
    host.serve(manifest_path, 200, manifest);
    return host;
}

// Curl takes any return value other than the number of bytes offered as a write error and ends the
// transfer. The string grows by zeros of the same length, so only the size of the body is kept.
size_t discard(char*, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(size * count, '\0');
    return size * count;
}

// The same request without the service: a fresh client, HTTPS only, verified, no redirects.
void plain_get(const net::TransportSettings& transport, const std::string& url, std::string& body) {
    CURL* curl = curl_easy_init();
    curl_slist* connect_to = nullptr;
    // Curl keeps a pointer to this list, not a copy, so it is freed only after the transfer.
    for (const auto& mapping : transport.connect_to) {
        connect_to = curl_slist_append(connect_to, mapping.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, transport.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
    // Checked after both frees, so the throw leaks neither the list nor the handle.
    if (code != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(code));
    }
}

// From the call to the answered snapshot: opening the check, saving the settings, fetching and
// reading the manifest, accepting the candidate, emitting and saving again. Each save flushes the
// file to its device, which is most of the time on a disk: argument 1 keeps the settings in
// memory to show the rest.
void BM_UpdateCheckAgainstLocalHost(benchmark::State& state) {
    auto& host = shared_host();
    auto folder = bench::settings_folder(state.range(0) == 1);
    shell::Builder builder;
    builder.app_data_dir(folder);
    auto built =
        builder.build(testing::make_test_context(), std::make_unique<testing::HeadlessBackend>());
    if (!built) {
        state.SkipWithError(built.error().c_str());
        return;
    }
    shell::App app = std::move(built.value());
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    UpdateServiceOptions options;
    options.transport = host.transport();
    options.auto_check_poll = std::chrono::hours(1);
    auto created = create_update_service(app.handle(), quitting, options);
    if (!created) {
        state.SkipWithError("the update service could not be created");
    } else {
        auto service = *created;
        for (auto _ : state) {
            auto answer = run_update_check(service, true);
            if (!answer) {
                // The library leaves the loop running after an error is reported, hence the break.
                state.SkipWithError(answer.error().c_str());
                break;
            }
            benchmark::DoNotOptimize(answer);
        }
        service->close();
    }
    // Reached too when the service could not be created. The folder goes last, once the app that
    // uses it has shut down.
    app.handle().state().clear();
    app.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
// Wall time, because waiting for the network and the disk uses no CPU time.
BENCHMARK(BM_UpdateCheckAgainstLocalHost)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlainCurlGetOfTheManifest(benchmark::State& state) {
    auto& host = shared_host();
    auto transport = host.transport();
    std::string url = host.base_url() + manifest_path;
    for (auto _ : state) {
        std::string body;
        plain_get(transport, url, body);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_PlainCurlGetOfTheManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace merrowtalk::updates
