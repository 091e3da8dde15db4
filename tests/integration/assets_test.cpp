/*
 * Starts the real program and checks that its asset server still answers quickly while slow
 * clients hold connections open on IPv4 and IPv6. The test waits for the chat page, connects the
 * slow clients, then requests each bundle file in turn and times the whole round. Only after the
 * clock has stopped does it compare the answers with the files on disk, so decoding and comparing
 * do not count towards the time. The slow clients live in a vector until the end, where they must
 * still be connected.
 */
#include "harness.hpp"
#include "support/raw_http.hpp"

#include <brotli/decode.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace merrowtalk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t asset_port = 44548;

class TempHome {
public:
    TempHome() {
        std::string pattern = "/tmp/merrowtalk-home-XXXXXX";
        // mkdtemp writes the final name into pattern itself; an empty path marks a failure and
        // tells the destructor to remove nothing.
        path = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempHome() {
        if (!path.empty()) {
            std::error_code ec;
            // The overload with an error code reports a failed removal without throwing, which a
            // destructor must not do.
            fs::remove_all(path, ec);
        }
    }
    std::string path;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers the text only for one complete stream with nothing after it. A stream cut short ends the
// loop asking for more input, and so gives none.
std::optional<std::string> brotli_decode(const std::string& stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out;
    std::size_t avail_in = stream.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t piece[65536];
        std::uint8_t* next_out = piece;
        std::size_t avail_out = sizeof piece;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        // The decoder moves next_out past what it wrote, so the difference is the length of this
        // piece, which may be zero.
        out.append(reinterpret_cast<const char*>(piece),
                   static_cast<std::size_t>(next_out - piece));
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
        return std::nullopt;
    }
    return out;
}

// The bundle built into the program: every file's key and its bytes.
std::vector<std::pair<std::string, std::string>> bundle_files() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(MERROWTALK_BUNDLE_DIR)) {
        if (entry.is_regular_file()) {
            // The key is the path under the bundle folder with a leading slash, which serves as
            // the request target as it is: "assets/a.js" becomes "/assets/a.js".
            files.emplace_back(
                "/" + fs::relative(entry.path(), MERROWTALK_BUNDLE_DIR).generic_string(),
                read_file(entry.path()));
        }
    }
    return files;
}

TEST(AssetServerInProgram, SlowClientsOnBothAddressesDelayNoPageLoad) {
    TempHome home;
    // Data, runtime and home folders all point into the temporary home, and the program gets a
    // D-Bus session of its own, so the run keeps apart from the user's own settings.
    ProgramRun run(under_xvfb({"dbus-run-session", "--", MERROWTALK_BINARY}),
                   {"XDG_DATA_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                    "HOME=" + home.path, "NO_AT_BRIDGE=1"});
    ASSERT_TRUE(run.wait_for("[stand-in] Связь с программой есть."))
        << "the chat page did not load";

    // Each sends a request line and then a header byte every second and a half, as the clients
    // that used to hold every worker of the old server did.
    std::vector<std::unique_ptr<SlowClient>> slow;
    // Eight clients on each address family, sixteen in all.
    for (const int family : {AF_INET, AF_INET6}) {
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<SlowClient>(family, asset_port, 1500ms));
            ASSERT_TRUE(slow.back()->started()) << "family " << family;
        }
    }
    std::this_thread::sleep_for(100ms);

    const auto files = bundle_files();
    ASSERT_FALSE(files.empty());
    // Filled in the order of files, so that one index finds both a file and its answer below.
    std::vector<std::pair<std::string, std::optional<RawAnswer>>> answers;
    const auto began = std::chrono::steady_clock::now();
    for (const auto& [key, content] : files) {
        // As WebKit asks, on both addresses in turn.
        const int family = answers.size() % 2 == 0 ? AF_INET : AF_INET6;
        answers.emplace_back(key, raw_exchange(family, asset_port,
                                               "GET " + key + " HTTP/1.1\r\nHost: localhost:" +
                                                   std::to_string(asset_port) +
                                                   "\r\nAccept-Encoding: gzip, deflate, br\r\n"
                                                   "Connection: close\r\n\r\n",
                                               2s));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // One second for all files together, less than the 1500 ms between two bytes of a slow client:
    // a server that sat out one full pause would fail here.
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms for " << files.size() << " assets";

    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [key, content] = files[i];
        const auto& answer = answers[i].second;
        // Stops the test when there is no answer, since the lines below dereference it.
        ASSERT_TRUE(answer) << key;
        EXPECT_EQ(answer->status, 200) << key;
        if (key.ends_with(".html")) {
            EXPECT_FALSE(answer->header("content-security-policy").empty()) << key;
            continue; // the page goes out with its policy filled in
        }
        EXPECT_EQ(answer->header("content-encoding"), "br") << key;
        // A body that does not decode gives none, which equals no content, so a broken stream
        // fails here too.
        EXPECT_EQ(brotli_decode(answer->body), content) << key;
    }
    // Had the server dropped these clients, the time measured above would say nothing about
    // serving beside them.
    for (const auto& client : slow) {
        EXPECT_TRUE(client->held_open()) << "the slow clients must still be connected";
    }
}

} // namespace
} // namespace merrowtalk::testing
