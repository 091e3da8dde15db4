/*
 * Starts an HTTP client and an asset server in this process, then reads the thread names from
 * procfs and expects to find each job's name among them. The names have to be collected while both
 * are running, so stopping them comes last.
 */
#include "plugins/asset_server.hpp"
#include "plugins/http/http_client.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace merrowtalk::assets {
context::AssetTable stand_in_assets();
}

namespace merrowtalk::plugins {
namespace {

// The names of this process's threads, as the system shows them.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    // Linux lists one directory per thread here, with the name in its comm file. The kernel keeps
    // at most 15 characters, which the expected names fit.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread may end between the listing and this read; it is then skipped.
        if (std::getline(comm, name)) {
            names.insert(name);
        }
    }
    return names;
}

TEST(ThreadNames, TheHttpClientAndTheAssetServerNameTheirThreadsAfterTheirJob) {
    testing::TempDir folder;
    http::ClientSettings settings;
    // With a cookie file the client also has its cookie writer.
    settings.cookie_file = folder.path() / ".cookies";
    http::HttpClient client(settings);
    AssetServerPlugin server("localhost", 0);
    ASSERT_TRUE(server.start_serving(
        std::make_shared<const context::AssetTable>(assets::stand_in_assets()), {}));

    const auto names = thread_names();
    EXPECT_TRUE(names.contains("http-client"));
    EXPECT_TRUE(names.contains("http-cookies"));
    EXPECT_TRUE(names.contains("asset-server"));

    server.stop();
    client.shutdown();
}

} // namespace
} // namespace merrowtalk::plugins
