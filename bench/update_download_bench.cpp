// The download road of an update against the tools a person would use instead: verifying a
// 100 MB installer against `b2sum` of the same file (BLAKE2b is the floor of a minisign
// verification), and downloading it from the local update host against the `curl` command line.
#include "desktop_updates/create_update_service.hpp"
#include "desktop_updates/download_command.hpp"
#include "desktop_updates/update_check.hpp"
#include "plugins/updater/minisign.hpp"
#include "support/headless_backend.hpp"
#include "support/https_test_host.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_app.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <sodium.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

// Two pairs of benchmarks share one random installer, built on first use and kept until the
// process exits. The verifying pair reads it from memory and from a file; the downloading pair
// fetches it from one local HTTPS host, which also serves the update manifest. Each benchmark does
// its setup before its timing loop, so making, signing and publishing the installer stay out of
// the figures. All four report bytes per second over the same size, which makes their rates
// directly comparable.
extern char** environ;

namespace merrowtalk::updates {
namespace {

constexpr std::size_t installer_size = 100 * 1024 * 1024;
constexpr const char* update_host = "updates.merrowtalk.org";
// The manifest in shared_host spells this path out again in its url; the two must change together.
constexpr const char* installer_route = "/downloads/Merrowtalk_1.11.0_x86_64-setup.run";
// The version here also stands in the manifest and in the call to finish, and the three have to
// agree for the verification to succeed.
constexpr const char* signed_comment = "timestamp:1714564800\tversion:1.11.0";

// One installer, its key and signature, and the file `b2sum` reads, made once per run.
struct Installer {
    // Order matters: libsodium is initialised before its random generator is used, and the bytes
    // are final before they are signed, since a later change would invalidate the signature.
    // sodium_init returns 1 when it has already run, so only a negative result is an error.
    Installer() {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium cannot start");
        }
        bytes.resize(installer_size);
        randombytes_buf(bytes.data(), bytes.size());
        signature = key.sign(std::span(bytes), signed_comment).base64();
        // In memory, as the verified bytes are: the comparison is of hashing, not of disks.
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        // The process id keeps benchmarks running at the same time from writing to or removing
        // each other's file.
        file = base / ("merrowtalk-bench-installer-" + std::to_string(::getpid()));
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Runs at normal process exit, as the one instance is static. The error_code overload keeps a
    // file that is already gone from throwing out of a destructor.
    ~Installer() {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }

    std::vector<std::uint8_t> bytes;
    testing::MinisignTestKey key;
    std::string signature;
    std::filesystem::path file;
};

Installer& installer() {
    static Installer instance;
    return instance;
}

testing::HttpsTestHost& shared_host() {
    static testing::HttpsTestHost host(update_host);
    // A static initialised by a lambda runs its body once, on the first call, so later benchmarks
    // get the host with its routes already in place.
    static bool served = [] {
        const auto& made = installer();
        host.serve(installer_route, 200, std::string(made.bytes.begin(), made.bytes.end()),
                   "application/octet-stream");
        // The signature goes into the JSON text unescaped, which works because base64 contains
        // neither quotes nor backslashes.
        host.serve("/updates/preview.json", 200,
                   R"({"version":"1.11.0","platforms":{"linux-x86_64":{"url":"https://)"
                   R"(updates.merrowtalk.org/downloads/Merrowtalk_1.11.0_x86_64-setup.run",)"
                   R"("signature":")" +
                       made.signature + R"("}}})");
        return true;
    }();
    (void)served;
    return host;
}

// Runs a command with its output discarded; false unless it ends with 0.
bool run_quietly(std::vector<std::string> argv) {
    // The pointers refer to the strings of argv, which this function owns by value, so they stay
    // valid until the spawn is done.
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 alone is redirected; stderr is inherited, so a tool's own error message still
    // reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno. A command that is not found
    // shows up either here or as exit status 127 below; both give false.
    if (rc != 0) {
        return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reading the key and the signature, hashing the 100 MB as a download delivers them (in pieces
// of 16 KiB), and checking both signatures and the signed version.
void BM_VerifyInstaller100MB(benchmark::State& state) {
    const auto& made = installer();
    const std::string public_key = made.key.public_key_base64();
    std::span<const std::uint8_t> bytes(made.bytes);
    for (auto _ : state) {
        // A new verifier for each iteration, because hashing builds up state in it; reading the
        // key and signature is therefore part of the time.
        auto verifier = plugins::updater::MinisignVerifier::create(public_key, made.signature);
        if (!verifier) {
            state.SkipWithError(verifier.error().text.c_str());
            break;
        }
        // 104857600 bytes make exactly 6400 pieces of 16384. The min handles a shorter last piece
        // should the size stop being a multiple.
        for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024) {
            verifier->update(
                bytes.subspan(at, std::min<std::size_t>(16 * 1024, bytes.size() - at)));
        }
        auto verified = verifier->finish(bytes, "1.11.0", true);
        if (!verified) {
            state.SkipWithError(verified.error().text.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_size));
}
BENCHMARK(BM_VerifyInstaller100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_B2sumCommand100MB(benchmark::State& state) {
    const auto& made = installer();
    for (auto _ : state) {
        if (!run_quietly({"b2sum", made.file.string()})) {
            state.SkipWithError("b2sum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_size));
}
// Wall-clock time is essential here: the hashing happens in a child process, whose CPU time is not
// part of the benchmark's own.
BENCHMARK(BM_B2sumCommand100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page's command from its call to its answer: the transfer with one event per chunk to the
// main window, the digest taken as the bytes arrive, the verification and the slots.
void BM_DownloadCommand100MB(benchmark::State& state) {
    auto& host = shared_host();
    auto context = testing::make_test_context();
    // Set before the app is built from this context, and with the key that signed the installer;
    // another key would make the verification fail.
    context->config.plugins["updater"]["pubkey"] = installer().key.public_key_base64();
    testing::TestApp app(context);
    if (!app.handle().create_window(
            shell::WindowAttributes{.label = "main", .url = "http://localhost:44548"})) {
        state.SkipWithError("no main window");
        return;
    }
    auto main = app.backend().window("main");
    (void)main->call("plugin:event|listen", R"({"event":"desktop-update-state","handler":0})");
    UpdateServiceOptions options;
    options.transport = host.transport();
    options.auto_check_poll = std::chrono::hours(1);
    auto created =
        create_update_service(app.handle(), std::make_shared<std::atomic<bool>>(false), options);
    if (!created) {
        state.SkipWithError("the update service could not be created");
        return;
    }
    std::shared_ptr<DesktopUpdateService> service = std::move(created.value());
    auto checked = run_update_check(service, true);
    // The lambda returns a copy of the candidate, so offered keeps its value whatever later
    // happens to the slot.
    auto offered =
        service->with_candidate([](std::optional<UpdateCandidate>& slot) { return slot; });
    if (!checked || !offered) {
        state.SkipWithError("no candidate was offered");
    } else {
        std::size_t events = 0;
        for (auto _ : state) {
            // Puts the same candidate back before every download, so each iteration starts from
            // the same slot whatever the one before left in it.
            service->with_candidate([&](std::optional<UpdateCandidate>& slot) { slot = offered; });
            auto answer = desktop_update_download(offered->candidate_id, service);
            if (!answer) {
                state.SkipWithError(answer.error().c_str());
                break;
            }
            app.pump();
            // Cleared after counting so that no event is counted twice and the list does not grow
            // over the iterations. Three iterations of 10 events sum to 30, and kAvgIterations
            // reports 10.
            events += main->delivered.size();
            main->delivered.clear();
        }
        state.counters["events"] =
            benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_size));
    service->close();
    app.handle().state().clear();
    // Other owners of the service may still be letting go of it after close. Waiting until this
    // pointer is the last one means the service is destroyed here, while app, declared earlier,
    // still exists.
    while (service.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    app.pump();
}
BENCHMARK(BM_DownloadCommand100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlCommand100MB(benchmark::State& state) {
    auto& host = shared_host();
    auto transport = host.transport();
    for (auto _ : state) {
        // curl has to trust the test host's certificate authority and be directed to its local
        // address while still asking for the public name. --fail turns an HTTP error status into a
        // non-zero exit, so an error page cannot pass for a fast download.
        if (!run_quietly({"curl", "--silent", "--fail", "--proto", "=https", "--cacert",
                          transport.ca_file->string(), "--connect-to", transport.connect_to[0],
                          "--output", "/dev/null", host.base_url() + installer_route})) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installer_size));
}
BENCHMARK(BM_CurlCommand100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace merrowtalk::updates
