// The shell serving a bundle of the real chat's size (the probe bundle, twelve scripts of 4 MiB and
// a style sheet of 8 MiB: more than the asset server keeps decoded), while another local program
// makes it decode again and again, or leaves its answers unread.
#include "harness.hpp"
#include "support/asset_floods.hpp"
#include "support/kernel_sockets.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t asset_port = 44548;

// The large assets and their decoded sizes.
std::vector<std::pair<std::string, std::size_t>> large_assets() {
    std::vector<std::pair<std::string, std::size_t>> assets;
    for (int n = 1; n <= 12; ++n) {
        assets.emplace_back("/large/script-" + std::to_string(n) + ".js", 4u << 20);
    }
    assets.emplace_back("/large/style.css", 8u << 20);
    return assets;
}

// The CPU time that process `pid` has used, all its threads together.
std::optional<double> cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(after_name + 2));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
        words.push_back(word);
    }
    // utime and stime are fields 14 and 15; the state, field 3, is the first after the name.
    if (words.size() < 13) {
        return std::nullopt;
    }
    const double ticks = std::stod(words[11]) + std::stod(words[12]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The shell on the fetch-loop page, which fetches a small asset every 50 ms for 20 s once it is
// ready (with Brotli, on the connections WebKit keeps).
class LargeBundle : public ::testing::Test {
protected:
    LargeBundle()
        : run(under_xvfb({"dbus-run-session", "--", LARGE_SHELL_HOST, "fetch_loop.html"}),
              home_environment(home)) {}

    TempDir home{"large-bundle"};
    ProgramRun run;
};

TEST_F(LargeBundle, DecodingAgainAndAgainSlowsNoFetchAndStaysOnItsThreads) {
    ASSERT_TRUE(run.wait_for("PROBE ready", 60s)) << run.transcript(40);
    const auto shell = run.member_named("large_shell_hos");
    ASSERT_TRUE(shell) << "no large_shell_host process in the run";
    const auto memory_before = resident_memory_kib(*shell, "RssAnon:");
    const auto cpu_before = cpu_seconds(*shell);
    ASSERT_TRUE(memory_before && cpu_before);
    const auto began = std::chrono::steady_clock::now();
    PeakMemory peak(*shell, "RssAnon:");
    FreshFetches fresh(asset_port, "/tiny.txt", 50ms);
    DecodeThrash thrash(asset_port, large_assets(), 16);

    auto loop = probe_words(run, "fetch-loop", 60s);
    thrash.stop();
    const FetchTimes fresh_times = fresh.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto cpu_after = cpu_seconds(*shell);
    const long highest = peak.stop();
    ASSERT_TRUE(loop) << run.transcript(40);
    ASSERT_TRUE(cpu_after);
    const double cores = (*cpu_after - *cpu_before) / seconds;
    const long grown_mib = (highest - *memory_before) / 1024;
    std::cout << "decode thrash: " << thrash.answers() << " answers in " << seconds
              << " s; page: " << loop->at(2) << " fetches, " << loop->at(4) << " failed, slowest "
              << loop->at(6) << " ms; fresh connections: " << fresh_times.fetches << " fetches, "
              << fresh_times.failed << " failed, slowest " << fresh_times.worst_ms
              << " ms; program: " << cores << " cores, memory of its own +" << grown_mib
              << " MiB\n";

    EXPECT_GT(thrash.answers(), 200) << "the attack was too thin to show anything";
    EXPECT_GT(std::stoi(loop->at(2)), 200);
    EXPECT_EQ(loop->at(4), "0") << "errors: " << loop->back();
    EXPECT_EQ(fresh_times.failed, 0);
    // The server's thread never decodes: nothing waits behind the decoding but its own clients.
    EXPECT_LT(std::stoi(loop->at(6)), 50 * time_scale);
    EXPECT_LT(fresh_times.worst_ms, 50.0 * time_scale);
    // Two decoding threads, and the rest of the program at a fraction of a core.
    EXPECT_LT(cores, 2.6);
    // The program's own memory: the pages of its file that the kernel maps in as the compressed
    // assets are read (17 MB of them here) are the kernel's to drop. A sanitizer's quarantine
    // holds freed memory back: the figure only means something without.
    if (time_scale == 1) {
        EXPECT_LT(grown_mib, 60);
    }
}

TEST_F(LargeBundle, AnswersLeftUnreadAreResetNotLeftToTheKernel) {
    ASSERT_TRUE(run.wait_for("PROBE ready", 60s)) << run.transcript(40);
    const double before = kernel_tcp_mib();
    std::vector<std::unique_ptr<UnreadAnswers>> waves;
    for (int wave = 1; wave <= 2; ++wave) {
        waves.push_back(std::make_unique<UnreadAnswers>(
            asset_port, "/large/script-" + std::to_string(wave) + ".js", 128));
        ASSERT_EQ(waves.back()->sent(), 128u);
        // Past the time an answer may stall.
        std::this_thread::sleep_for(15s);
        const auto [orphans, unsent] = orphans_with_unsent_bytes(asset_port);
        const double grown = kernel_tcp_mib() - before;
        std::cout << "wave " << wave << " of 128 unread answers, 15 s on: " << orphans
                  << " sockets left to the kernel with " << unsent << " bytes unsent; kernel TCP "
                  << "memory +" << grown << " MiB\n";
        EXPECT_EQ(orphans, 0) << "wave " << wave;
        EXPECT_LT(grown, 50.0) << "wave " << wave;
    }
}

} // namespace
} // namespace merrowtalk::testing
