#pragma once

#include "desktop_updates/channel_updater.hpp"
#include "desktop_updates/create_update_service.hpp"
#include "desktop_updates/update_check.hpp"
#include "support/https_test_host.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_app.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace merrowtalk::updates::test {

inline constexpr const char* update_host = "updates.merrowtalk.org";
inline constexpr std::uint64_t start_time = 1714564800; // 2024-05-01T12:00:00Z

inline std::string installer_url(const std::string& version) {
    return "https://updates.merrowtalk.org/downloads/Merrowtalk_" + version + "_x86_64-setup.run";
}

inline std::string manifest(const std::string& version, const std::string& url,
                            const std::string& notes_json = R"("Fixes")",
                            const std::string& signature = "c2lnbmF0dXJl") {
    return R"({"version":")" + version + R"(","notes":)" + notes_json +
           R"(,"pub_date":"2024-05-01T12:00:00Z","platforms":{"linux-x86_64":{"url":")" + url +
           R"(","signature":")" + signature + R"("}}})";
}

inline std::string installer_route(const std::string& version) {
    return "/downloads/Merrowtalk_" + version + "_x86_64-setup.run";
}

inline std::string manifest(const std::string& version) {
    return manifest(version, installer_url(version));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An application with a listening main window, a local update host and a clock the test moves.
class UpdateServiceTest : public ::testing::Test {
protected:
    ~UpdateServiceTest() override { stop(); }

    // Builds the application for `version`; the settings folder is empty until the service runs.
    void start_app(const std::string& version = "1.10.1-rc9.2") {
        auto context = testing::make_test_context();
        // The test's own key stands in for the compiled-in one.
        context->config.plugins["updater"]["pubkey"] = key.public_key_base64();
        context->config.version = version;
        if (auto parsed = support::SemVer::parse(version)) {
            context->package.version = *parsed;
        }
        app = std::make_unique<testing::TestApp>(context);
        ASSERT_TRUE(app->handle().create_window(
            shell::WindowAttributes{.label = "main", .url = "http://localhost:44548"}));
        main = app->backend().window("main");
        auto [ok, answer] =
            main->call("plugin:event|listen", R"({"event":"desktop-update-state","handler":0})");
        ASSERT_TRUE(ok) << answer;
    }

    UpdateServiceOptions options() {
        UpdateServiceOptions options;
        if (host) {
            options.transport = host->transport();
        }
        options.manifest_timeout = std::chrono::seconds(1);
        options.clock = [this] {
            clock_reads.fetch_add(1);
            return now.load();
        };
        options.auto_check_poll = std::chrono::hours(1);
        return options;
    }

    // Starts the app (when not yet started) and the service.
    void start_service(std::optional<UpdateServiceOptions> chosen = std::nullopt) {
        if (!app) {
            start_app();
        }
        auto created = create_update_service(app->handle(), quitting, chosen ? *chosen : options());
        ASSERT_TRUE(created) << created.error();
        service = *created;
    }

    std::filesystem::path state_file() const {
        return app->data_dir() / "desktop-update-state.json";
    }

    // Runs `work` on a thread of its own, as the dispatcher's task would, then delivers the
    // events it emitted.
    template <class F>
    auto on_worker(F work) {
        auto result = std::async(std::launch::async, std::move(work)).get();
        app->pump();
        return result;
    }

    Result<DesktopUpdateSnapshot> check(bool manual = true) {
        return on_worker([this, manual] { return run_update_check(service, manual); });
    }

    // The "desktop-update-state" payloads delivered since the last call.
    std::vector<nlohmann::json> take_events() {
        app->pump();
        std::vector<nlohmann::json> events;
        for (const auto& [name, payload] : main->delivered) {
            EXPECT_EQ(name, "desktop-update-state");
            events.push_back(nlohmann::json::parse(payload));
        }
        main->delivered.clear();
        return events;
    }

    // Waits until `done` holds, pumping the main loop; false after a generous limit.
    template <class F>
    bool eventually(F done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) {
                return true;
            }
            app->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // Waits until the automatic check has looked at the state `passes` more times.
    bool loop_passes(int passes) {
        auto target = clock_reads.load() + passes;
        return eventually([&] { return clock_reads.load() >= target; });
    }

    void stop() {
        if (service) {
            service->close();
        }
        if (app) {
            app->handle().state().clear();
        }
        // A pass of the automatic check may still hold the service for a moment; the last
        // holder must not be a worker of the run time that the application is about to join.
        if (service) {
            EXPECT_TRUE(eventually([&] { return service.use_count() == 1; }));
        }
        // Events queued by workers hold the application; deliver them before it goes.
        if (app) {
            app->pump();
        }
        service.reset();
        host.reset();
        app.reset();
    }

    testing::MinisignTestKey key;
    std::atomic<std::uint64_t> now{start_time};
    std::atomic<int> clock_reads{0};
    std::shared_ptr<std::atomic<bool>> quitting = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<testing::HttpsTestHost> host;
    std::unique_ptr<testing::TestApp> app;
    std::shared_ptr<testing::HeadlessWindow> main;
    std::shared_ptr<DesktopUpdateService> service;
};

} // namespace merrowtalk::updates::test
