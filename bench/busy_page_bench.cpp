// The update check's time in a program that a page keeps busy, against an idle one, in one run.
#include "app/dispatch.hpp"
#include "desktop_updates/create_update_service.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/notification.hpp"
#include "settings_folder.hpp"
#include "support/page_hosts.hpp"
#include "support/test_app.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace merrowtalk {
namespace {

using namespace std::chrono_literals;

// The program's update service, notifications and page HTTP client on the headless shell, with
// the update host and the page's request host served locally.
class BusyProgram {
public:
    BusyProgram() {
        const auto transport = hosts_.transport();
        shell::Builder builder;
        builder.plugin(std::make_unique<plugins::http::HttpPlugin>(transport));
        // Nothing the server holds times out while the benchmark runs.
        builder.plugin(std::make_unique<plugins::NotificationPlugin>(
            plugins::NotificationLimits{.timeout = 600s}));
        builder.invoke_handler(app::invoke_handler);
        app_ = std::make_unique<testing::TestApp>(testing::make_test_context(), std::move(builder),
                                                  folder_);
        app_->backend().notify_hangs = true;
        if (!app_->handle().create_window(
                shell::WindowAttributes{.label = "main", .url = "http://localhost:44548/"})) {
            throw std::runtime_error("no main window");
        }
        main_ = app_->backend().window("main");
        updates::UpdateServiceOptions options;
        options.transport = hosts_.update.transport();
        options.auto_check_poll = 1h;
        auto created = updates::create_update_service(
            app_->handle(), std::make_shared<std::atomic<bool>>(false), options);
        if (!created) {
            throw std::runtime_error(created.error());
        }
        service_ = *created;
    }

    ~BusyProgram() {
        service_->close();
        app_->handle().state().clear();
        service_.reset();
        app_->pump();
        app_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    BusyProgram(const BusyProgram&) = delete;
    BusyProgram& operator=(const BusyProgram&) = delete;

    // 3000 notifications for a server that never answers: those the queue takes wait in it.
    void queue_notifications() {
        for (int i = 0; i < 3000; ++i) {
            slots_.push_back(main_->call_async(
                "plugin:notification|notify",
                nlohmann::json{{"options", {{"title", "n" + std::to_string(i)}}}}.dump()));
        }
        app_->pump();
    }

    // Six requests whose server sent the first byte of their bodies and holds the rest.
    void hold_requests() {
        for (int i = 0; i < 6; ++i) {
            auto [made, rid] =
                main_->call("plugin:http|fetch",
                            nlohmann::json{{"clientConfig",
                                            {{"url", "https://www.updates.merrowtalk.org/held"}}}}
                                .dump());
            if (!made) {
                throw std::runtime_error(rid);
            }
            const std::string args = nlohmann::json{{"rid", std::stoull(rid)}}.dump();
            if (!main_->call("plugin:http|fetch_send", args).first ||
                !main_->call("plugin:http|fetch_read_body", args).first) {
                throw std::runtime_error("a held request did not start");
            }
            slots_.push_back(main_->call_async("plugin:http|fetch_read_body", args));
        }
    }

    bool check() {
        auto [ok, answer] = main_->call("desktop_update_check", "{}");
        return ok && nlohmann::json::parse(answer)["state"] == "upToDate";
    }

private:
    testing::PageHosts hosts_;
    std::filesystem::path folder_ = bench::settings_folder(true);
    std::unique_ptr<testing::TestApp> app_;
    std::shared_ptr<testing::HeadlessWindow> main_;
    std::shared_ptr<updates::DesktopUpdateService> service_;
    std::vector<testing::HeadlessWindow::AnswerSlot> slots_;
};

// Argument 0: an idle program; 1: 3000 notifications sent to a server that never answers them;
// 2: six page requests held by their server; 3: both.
void BM_UpdateCheckWhileThePageIsBusy(benchmark::State& state) {
    BusyProgram program;
    if ((state.range(0) & 1) != 0) {
        program.queue_notifications();
    }
    if ((state.range(0) & 2) != 0) {
        program.hold_requests();
    }
    for (auto _ : state) {
        if (!program.check()) {
            state.SkipWithError("the check failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateCheckWhileThePageIsBusy)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace merrowtalk
