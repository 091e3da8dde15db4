// A page that floods the program with notifications for a server that never answers, and with
// requests to servers that hold them open, delays neither the update service nor its own
// ordinary requests.
#include "app/dispatch.hpp"
#include "desktop_updates/create_update_service.hpp"
#include "plugins/http/http_plugin.hpp"
#include "plugins/notification.hpp"
#include "support/page_hosts.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace merrowtalk::app {
namespace {

using namespace std::chrono_literals;
using Slot = testing::HeadlessWindow::AnswerSlot;

// Sets the program's own commands on an application whose notifications hang and whose page
// requests go to the test hosts, with a real update service beside them.
class BusyPage : public ::testing::Test {
protected:
    BusyPage() {
        const auto transport = hosts.transport();
        shell::Builder builder;
        builder.plugin(std::make_unique<plugins::http::HttpPlugin>(transport));
        // Longer than the 5 s that the test allows, so a hung notification still occupies its
        // place while the other work is being timed.
        builder.plugin(std::make_unique<plugins::NotificationPlugin>(
            plugins::NotificationLimits{.timeout = 20s}));
        builder.invoke_handler(invoke_handler);
        app = std::make_unique<testing::TestApp>(testing::make_test_context(), std::move(builder));
        app->backend().notify_hangs = true;
        EXPECT_TRUE(app->handle().create_window(
            shell::WindowAttributes{.label = "main", .url = "http://localhost:44548/"}));
        main = app->backend().window("main");

        updates::UpdateServiceOptions options;
        options.transport = hosts.update.transport();
        // With an hour between polls, no later poll falls into the few seconds of the test.
        options.auto_check_poll = 1h;
        auto created = updates::create_update_service(
            app->handle(), std::make_shared<std::atomic<bool>>(false), options);
        EXPECT_TRUE(created) << (created ? "" : created.error());
        if (created) {
            service = *created;
        }
    }

    ~BusyPage() override {
        // The service is closed, the application's state cleared and the fixture's own reference
        // dropped while the application still lives; the last pump then runs what this has left
        // for the main thread. A service that could not be created is skipped.
        if (service) {
            service->close();
        }
        app->handle().state().clear();
        service.reset();
        app->pump();
    }

    std::pair<bool, std::string> call(const std::string& command, const nlohmann::json& args) {
        return main->call(command, args.dump());
    }

    // Answers how long `command` took to be answered, and its answer.
    std::pair<std::chrono::milliseconds, std::pair<bool, std::string>>
    timed(const std::string& command, const nlohmann::json& args) {
        // The steady clock does not jump when the system time is set, so the difference is the
        // real waiting time.
        const auto began = std::chrono::steady_clock::now();
        auto answer = call(command, args);
        return {std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - began),
                answer};
    }

    // Declared first and so destroyed last: the transports made from it serve the application and
    // the service until both are gone.
    testing::PageHosts hosts;
    std::unique_ptr<testing::TestApp> app;
    std::shared_ptr<testing::HeadlessWindow> main;
    std::shared_ptr<updates::DesktopUpdateService> service;
};

TEST_F(BusyPage, HungNotificationsAndHeldRequestsDelayNeitherTheUpdateCheckNorOtherRequests) {
    ASSERT_TRUE(service);
    std::vector<Slot> waiting;
    for (int i = 0; i < 6; ++i) {
        // Sent without waiting, since a synchronous call to a hanging backend would hold up the
        // test itself.
        waiting.push_back(main->call_async(
            "plugin:notification|notify",
            nlohmann::json{{"options", {{"title", "n" + std::to_string(i)}}}}.dump()));
    }
    // Each round opens a request, sends it and reads the first part of its body, then leaves a
    // second read pending. The answer to `fetch` is a bare JSON number, which is why stoull can
    // read the id from it.
    for (int i = 0; i < 6; ++i) {
        auto [made, rid] =
            call("plugin:http|fetch",
                 {{"clientConfig", {{"url", "https://www.updates.merrowtalk.org/held"}}}});
        ASSERT_TRUE(made) << rid;
        const std::uint64_t id = std::stoull(rid);
        ASSERT_TRUE(call("plugin:http|fetch_send", {{"rid", id}}).first);
        ASSERT_TRUE(call("plugin:http|fetch_read_body", {{"rid", id}}).first);
        // The rest of this body never comes.
        waiting.push_back(
            main->call_async("plugin:http|fetch_read_body", nlohmann::json{{"rid", id}}.dump()));
    }
    // Lets the main thread's queued work run before the held notifications are counted.
    app->pump();
    EXPECT_EQ(app->backend().held_notifications(), 6u);

    // If the check queued behind a hung notification, it would wait for that one's 20 s timeout
    // and miss the 5 s limit by far.
    auto [check_took, check] = timed("desktop_update_check", nlohmann::json::object());
    ASSERT_TRUE(check.first) << check.second;
    EXPECT_EQ(nlohmann::json::parse(check.second)["state"], "upToDate");
    EXPECT_LT(check_took, 5s) << "the update check waited behind the page's work";

    const auto began = std::chrono::steady_clock::now();
    auto [made, rid] = call("plugin:http|fetch",
                            {{"clientConfig", {{"url", "https://updates.merrowtalk.org/data"}}}});
    ASSERT_TRUE(made) << rid;
    ASSERT_TRUE(call("plugin:http|fetch_send", {{"rid", std::stoull(rid)}}).first);
    auto body = call("plugin:http|fetch_read_body", {{"rid", std::stoull(rid)}});
    ASSERT_TRUE(body.first) << body.second;
    EXPECT_EQ(nlohmann::json::parse(body.second)["data"], "b3JkaW5hcnk=");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s)
        << "an ordinary request waited behind the held ones";

    // Empty slots show that the twelve slow calls were pending during both measurements; had they
    // ended early, the times above would prove nothing.
    for (const auto& slot : waiting) {
        EXPECT_FALSE(slot->has_value()) << "the page's own slow calls are still theirs";
    }
}

} // namespace
} // namespace merrowtalk::app
