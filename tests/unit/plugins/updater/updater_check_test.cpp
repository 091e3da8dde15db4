#include "plugins/updater/updater.hpp"
#include "support/https_test_host.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::plugins::updater {
namespace {

using testing::HostCertificate;
using testing::HttpsTestHost;

constexpr const char* host_name = "updates.merrowtalk.org";
constexpr const char* manifest_path = "/updates/preview.json";
constexpr const char* installer_url =
    "https://updates.merrowtalk.org/downloads/Merrowtalk_1.11.0_x64-setup.exe";

std::string manifest(const std::string& version) {
    return R"({"version":")" + version +
           R"(","notes":"New","platforms":{"windows-x86_64":{"url":")" + installer_url +
           R"(","signature":"c2ln"}}})";
}

Result<Updater> make_updater(const HttpsTestHost& host,
                             std::chrono::seconds timeout = std::chrono::seconds(5),
                             std::shared_ptr<const HttpClientHook> hook = nullptr) {
    UpdaterConfig config;
    config.pubkey = "a2V5";
    UpdaterBuilder builder(config, *support::SemVer::parse("1.10.1-rc9.2"));
    builder.target("windows-x86_64").timeout(timeout).transport(host.transport());
    if (hook) {
        builder.http_client_hook(std::move(hook));
    }
    if (auto set = builder.endpoints({host.base_url() + manifest_path}); !set) {
        return make_error(set.error());
    }
    return builder.build();
}

std::shared_ptr<const HttpClientHook> no_redirects() {
    return std::make_shared<const HttpClientHook>([](net::HttpClientSettings settings) {
        settings.redirects = net::RedirectPolicy::none;
        return settings;
    });
}

TEST(UpdaterCheck, AnswersARecordForANewerRelease) {
    HttpsTestHost host(host_name);
    host.serve(manifest_path, 200, manifest("v1.11.0"));
    auto updater = make_updater(host);
    ASSERT_TRUE(updater) << updater.error();

    auto outcome = updater->check();
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(outcome->has_value());
    const UpdateRecord& record = **outcome;
    EXPECT_EQ(record.version, "1.11.0");
    EXPECT_EQ(record.current_version, "1.10.1-rc9.2");
    EXPECT_EQ(record.download_url, installer_url);
    EXPECT_EQ(record.signature, "c2ln");
    EXPECT_EQ(record.notes, "New");
    EXPECT_EQ(record.pubkey, "a2V5");
    EXPECT_EQ(record.target, "windows-x86_64");
    EXPECT_EQ(host.hits(manifest_path), 1);
}

TEST(UpdaterCheck, AnswersNothingWithoutANewerRelease) {
    HttpsTestHost host(host_name);
    auto updater = make_updater(host);
    ASSERT_TRUE(updater);
    for (const char* version : {"1.10.1-rc9.2", "1.10.1-rc9.2+build.7", "1.10.0", "1.10.1-rc10"}) {
        host.serve(manifest_path, 200, manifest(version));
        auto outcome = updater->check();
        ASSERT_TRUE(outcome) << version << ": " << outcome.error();
        EXPECT_FALSE(outcome->has_value()) << version;
    }
    host.serve(manifest_path, 204, "");
    auto no_content = updater->check();
    ASSERT_TRUE(no_content) << no_content.error();
    EXPECT_FALSE(no_content->has_value());
}

TEST(UpdaterCheck, FailsOnUnsuccessfulAnswersAndNeverFollowsRedirects) {
    HttpsTestHost host(host_name);
    host.serve("/elsewhere.json", 200, manifest("1.11.0"));
    auto updater = make_updater(host, std::chrono::seconds(5), no_redirects());
    ASSERT_TRUE(updater);
    for (int status : {301, 302, 307, 308, 400, 404, 500, 503}) {
        host.serve(manifest_path, [status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_header("Location", "https://updates.merrowtalk.org/elsewhere.json");
            response.set_content(manifest("1.11.0"), "application/json");
        });
        EXPECT_FALSE(updater->check()) << status;
    }
    EXPECT_EQ(host.hits("/elsewhere.json"), 0);
}

TEST(UpdaterCheck, FailsOnBadManifests) {
    HttpsTestHost host(host_name);
    auto updater = make_updater(host);
    ASSERT_TRUE(updater);
    const std::string bodies[] = {
        "",
        "<html>busy</html>",
        "\xEF\xBB\xBF" + manifest("1.11.0"),
        R"({"version":"1.11.0","version":"1.12.0","url":"https://a.b/c","signature":"s"})",
        R"({"version":"1.11.0","platforms":{"linux-x86_64":{"url":"https://a.b/c","signature":"s"}}})",
        R"({"version":"eleven"})",
    };
    for (const auto& body : bodies) {
        host.serve(manifest_path, 200, body);
        EXPECT_FALSE(updater->check()) << body;
    }
}

TEST(UpdaterCheck, FailsOnSlowAndTruncatedAnswers) {
    HttpsTestHost host(host_name);
    auto updater = make_updater(host, std::chrono::seconds(1));
    ASSERT_TRUE(updater);

    host.serve(manifest_path, [&host](const httplib::Request&, httplib::Response& response) {
        host.stall(std::chrono::seconds(10));
        response.set_content(manifest("1.11.0"), "application/json");
    });
    // Were the time-out not kept, the stalled answer would come through as a release.
    EXPECT_FALSE(updater->check());

    host.serve(manifest_path, [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(4096, "application/json",
                                      [](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              return false;
                                          }
                                          std::string part = R"({"version":"1.11.0",)";
                                          sink.write(part.data(), part.size());
                                          return true;
                                      });
    });
    EXPECT_FALSE(updater->check());
}

TEST(UpdaterCheck, FailsAgainstCertificatesItCannotTrust) {
    for (auto certificate : {HostCertificate::unknown_authority, HostCertificate::other_name}) {
        HttpsTestHost host(host_name, certificate);
        host.serve(manifest_path, 200, manifest("1.11.0"));
        auto updater = make_updater(host);
        ASSERT_TRUE(updater);
        EXPECT_FALSE(updater->check());
        EXPECT_EQ(host.hits(manifest_path), 0);
    }
}

TEST(UpdaterCheck, StopsWhenAskedTo) {
    HttpsTestHost host(host_name);
    host.serve(manifest_path, [&host](const httplib::Request&, httplib::Response& response) {
        host.stall(std::chrono::seconds(10));
        response.set_content(manifest("1.11.0"), "application/json");
    });
    auto updater = make_updater(host, std::chrono::seconds(20));
    ASSERT_TRUE(updater);
    std::stop_source stop;
    std::thread stopper([&] {
        while (host.hits(manifest_path) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.request_stop();
    });
    EXPECT_FALSE(updater->check(stop.get_token()));
    stopper.join();
}

TEST(UpdaterBuilder, TakesOnlyHttpsEndpoints) {
    UpdaterBuilder builder(UpdaterConfig{}, *support::SemVer::parse("1.0.0"));
    builder.target("windows-x86_64");
    EXPECT_FALSE(builder.endpoints({"http://updates.merrowtalk.org/updates/stable.json"}));
    EXPECT_FALSE(builder.endpoints({"updates.merrowtalk.org/updates/stable.json"}));
    EXPECT_FALSE(builder.build()) << "no endpoint was accepted";
    EXPECT_TRUE(builder.endpoints({"https://updates.merrowtalk.org/updates/stable.json"}));
    EXPECT_TRUE(builder.build());
}

TEST(UpdaterConfig, ReadsTheConfiguredSettings) {
    auto config = UpdaterConfig::from_json(nlohmann::ordered_json::parse(
        R"({"endpoints":["https://h/updates/stable.json"],"pubkey":"a2V5","requireSignedVersion":true,"windows":{"installMode":"basicUi"}})"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->pubkey, "a2V5");
    EXPECT_EQ(config->install_mode, "basicUi");
    EXPECT_EQ(config->endpoints.size(), 1u);
    EXPECT_FALSE(UpdaterConfig::from_json(nlohmann::ordered_json::parse(R"({"endpoints":[]})")));
    EXPECT_FALSE(UpdaterConfig::from_json(
        nlohmann::ordered_json::parse(R"({"pubkey":"k","requireSignedVersion":"yes"})")));
}

} // namespace
} // namespace merrowtalk::plugins::updater
