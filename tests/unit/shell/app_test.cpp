/*
 * Drives the application object against a headless backend: managed state, main-thread jobs, the
 * run loop with its exit codes, hand-over to a running instance, the window icon, windows and the
 * data directory. A test fills a Builder, moves it into TestApp with a context, then calls run()
 * or turns the loop by hand with pump(). Whatever the builder should hold must be set before that
 * move. The backend plays the desktop: tests post jobs and closes to it and read back what it
 * recorded.
 */
#include "support/test_app.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace merrowtalk::shell {
namespace {

using testing::TestApp;

TEST(StateContainer, KeepsTheFirstValueOfEachType) {
    StateContainer state;
    EXPECT_TRUE(state.manage(std::make_shared<int>(1)));
    // State is keyed by type, so a second int is refused instead of replacing the first, and
    // try_get still reads 1.
    EXPECT_FALSE(state.manage(std::make_shared<int>(2)));
    EXPECT_EQ(*state.try_get<int>(), 1);
    EXPECT_EQ(state.try_get<double>(), nullptr);
}

TEST(RunOnMainThread, RunsAtOnceOnTheMainThreadAndQueuesFromOthers) {
    TestApp t;
    int ran = 0;
    EXPECT_TRUE(t.handle().run_on_main_thread([&] { ++ran; }));
    // No pump() has run yet: on the main thread the job runs inside the call itself.
    EXPECT_EQ(ran, 1);

    std::thread other([&] { EXPECT_TRUE(t.handle().run_on_main_thread([&] { ++ran; })); });
    other.join();
    // The other thread only queued its job, so the count stays at 1 until pump() runs it here.
    // That is why a plain int is enough for the counter.
    EXPECT_EQ(ran, 1);
    t.pump();
    EXPECT_EQ(ran, 2);
}

TEST(AppRun, SetupRunsThenExitRequestAndFinalExitReachTheCallback) {
    Builder builder;
    std::vector<std::string> seen;
    builder.setup([&](const AppHandle& app) -> Status {
        seen.push_back("setup");
        // Asking to exit inside setup does not cut the event sequence short: exit_requested and
        // exit still follow, both carrying 7, and run() returns the same code.
        app.exit(7);
        return {};
    });
    TestApp t(testing::make_test_context(), std::move(builder));
    int code = t.app().run([&](const AppHandle&, const RunEvent& e) {
        switch (e.kind) {
        case RunEventKind::ready:
            seen.push_back("ready");
            break;
        case RunEventKind::exit_requested:
            seen.push_back("exit_requested " + std::to_string(e.exit_code));
            break;
        case RunEventKind::exit:
            seen.push_back("exit " + std::to_string(e.exit_code));
            break;
        }
    });
    EXPECT_EQ(code, 7);
    // The order is part of the contract: the callback hears ready before setup runs.
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "setup", "exit_requested 7", "exit 7"}));
}

TEST(AppRun, AFailingSetupEndsTheRunWith101) {
    Builder builder;
    builder.setup([](const AppHandle&) -> Status { return make_error("no service"); });
    TestApp t(testing::make_test_context(), std::move(builder));
    ::testing::internal::CaptureStderr();
    // Setup runs inside run(), so the capture has to start before this call. The error comes back
    // as code 101 and a line on stderr, not as an exception.
    int code = t.app().run([](const AppHandle&, const RunEvent&) {});
    EXPECT_EQ(code, 101);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to setup app: no service"),
              std::string::npos);
}

TEST(AppRun, ClosingTheLastWindowExitsWithZero) {
    Builder builder;
    builder.setup([](const AppHandle& app) -> Status {
        auto made =
            app.create_window(WindowAttributes{.label = "main", .url = "http://localhost:44548"});
        return made ? Status{} : Status(make_error(made.error()));
    });
    TestApp t(testing::make_test_context(), std::move(builder));
    auto& backend = t.backend();
    // Posted before the loop runs, when "main" does not exist yet. The window is looked up only
    // when the job runs, which relies on setup having made it by then.
    backend.post([&] { backend.window("main")->user_close(); });
    EXPECT_EQ(t.app().run([](const AppHandle&, const RunEvent&) {}), 0);
}

// A request to end from the session (a signal) is an exit like any other.
TEST(AppRun, ATerminationRequestTakesTheNormalExitWithZero) {
    TestApp t;
    // The request is made before run() starts, so it has to be kept until the loop can act on it.
    t.backend().request_termination();
    std::vector<std::string> seen;
    int code = t.app().run([&](const AppHandle&, const RunEvent& e) {
        if (e.kind == RunEventKind::exit_requested) {
            seen.push_back("exit_requested " + std::to_string(e.exit_code));
        } else if (e.kind == RunEventKind::exit) {
            seen.push_back("exit " + std::to_string(e.exit_code));
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"exit_requested 0", "exit 0"}));
}

// Counts its starts in a counter shared with the test, because the builder takes ownership of the
// plug-in and the test has no other way to look at it afterwards.
class StartRecorder : public Plugin {
public:
    explicit StartRecorder(std::shared_ptr<int> starts) : starts_(std::move(starts)) {}
    std::string name() const override { return "recorder"; }
    Status start(const AppHandle&) override {
        ++*starts_;
        return {};
    }

private:
    std::shared_ptr<int> starts_;
};

TEST(SingleInstance, ALaterStartHandsOverBeforeAnyPlugInAndEndsWithZero) {
    auto backend = std::make_unique<testing::HeadlessBackend>();
    // Must be set before build(), which already claims the identifier and decides whether to hand
    // over.
    backend->another_instance = true;
    // Taken before the pointer is moved into build(): the move changes the owner, not the object,
    // so the reference stays usable while the backend lives.
    testing::HeadlessBackend& headless = *backend;
    auto plugin_starts = std::make_shared<int>(0);
    int second_starts = 0;
    bool set_up = false;
    Builder builder;
    builder.plugin(std::make_unique<StartRecorder>(plugin_starts));
    builder.single_instance([&](const AppHandle&) { ++second_starts; });
    builder.setup([&](const AppHandle&) -> Status {
        set_up = true;
        return {};
    });
    auto ctx = testing::make_test_context();
    auto app = builder.build(ctx, std::move(backend));
    ASSERT_TRUE(app) << app.error();
    EXPECT_TRUE(app->handed_over());
    EXPECT_EQ(headless.claimed_ids, std::vector<std::string>{ctx->config.identifier});
    EXPECT_EQ(*plugin_starts, 0) << "a plug-in (the asset server's port) was touched";

    int events = 0;
    // After a hand-over run() returns 0 without a single event, not even ready, and setup is
    // skipped. The single_instance callback stays silent too, as it is for the instance that keeps
    // running.
    EXPECT_EQ(app->run([&](const AppHandle&, const RunEvent&) { ++events; }), 0);
    EXPECT_EQ(events, 0);
    EXPECT_FALSE(set_up);
    EXPECT_EQ(second_starts, 0);
}

TEST(SingleInstance, TheRunningInstanceHearsOfEachLaterStart) {
    auto plugin_starts = std::make_shared<int>(0);
    int second_starts = 0;
    Builder builder;
    builder.plugin(std::make_unique<StartRecorder>(plugin_starts));
    builder.single_instance([&](const AppHandle& app) {
        EXPECT_TRUE(app.on_main_thread());
        ++second_starts;
    });
    TestApp t(testing::make_test_context(), std::move(builder));
    EXPECT_FALSE(t.app().handed_over());
    // The contrast to the hand-over: here the plug-in has started once before any run() or pump().
    EXPECT_EQ(*plugin_starts, 1);
    t.backend().start_again();
    t.backend().start_again();
    t.pump();
    // Two starts before one pump() give two calls; they are not merged.
    EXPECT_EQ(second_starts, 2);
}

TEST(DefaultWindowIcon, TheContextsIconGoesToTheBackendBeforeAnyWindow) {
    auto ctx = testing::make_test_context();
    TestApp without(ctx);
    EXPECT_FALSE(without.backend().default_icon);

    // One by two pixels at four bytes each makes the 8 bytes given. The context is shared by
    // pointer, so the change is seen by the app built next, while the first one was built without
    // an icon.
    ctx->default_window_icon = context::RgbaImage{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    TestApp with(ctx);
    ASSERT_TRUE(with.backend().default_icon);
    EXPECT_EQ(with.backend().default_icon->width, 1u);
    EXPECT_EQ(with.backend().default_icon->height, 2u);
    EXPECT_EQ(with.backend().default_icon->rgba, ctx->default_window_icon->rgba);
}

TEST(Windows, ByLabelWithHandlersThatMayPreventClosing) {
    TestApp t;
    auto made = t.handle().create_window(
        WindowAttributes{.label = "main", .url = "http://localhost:44548/"});
    ASSERT_TRUE(made);
    // A label in use is refused, and the existing window keeps it.
    EXPECT_FALSE(t.handle().create_window(WindowAttributes{.label = "main"}));
    ASSERT_TRUE(t.handle().get_window("main"));
    EXPECT_EQ(t.handle().get_window("main")->label(), "main");

    int closes = 0;
    made->on_window_event([&](const WindowEvent& e) {
        if (e.kind == WindowEventKind::close_requested) {
            ++closes;
            e.prevent_close();
        }
    });
    auto native = t.backend().window("main");
    // The handler's prevent_close() turns the close down, so user_close() reports false and the
    // label can still be looked up.
    EXPECT_FALSE(native->user_close());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(t.handle().get_window("main"));

    ASSERT_TRUE(made->hide());
    EXPECT_EQ(made->is_visible().value(), false);
    ASSERT_TRUE(made->show());
    EXPECT_EQ(made->is_visible().value(), true);
    // Makes the native window's next operations fail with this text, which show() must pass on
    // unchanged.
    native->fail_with = "broken";
    EXPECT_EQ(made->show().error(), "broken");
}

TEST(Windows, QueriesFromAnotherThreadWaitForTheLoop) {
    TestApp t;
    ASSERT_TRUE(t.handle().create_window(WindowAttributes{.label = "main", .visible = true}));
    std::optional<Result<bool>> answer;
    std::atomic<bool> answered{false};
    std::thread other([&] {
        answer = t.handle().get_window("main")->is_visible();
        answered = true;
    });
    // The other thread's query is answered by this thread's loop, so the loop must keep turning
    // until the answer is there. Joining first would leave both threads waiting for each other.
    while (!answered) {
        t.pump();
        std::this_thread::yield();
    }
    other.join();
    ASSERT_TRUE(*answer);
    EXPECT_TRUE(answer->value());
}

TEST(AppDataDir, FollowsXdgDataHome) {
    auto ctx = testing::make_test_context();
    ctx->config.identifier = "org.example.test";
    auto backend = std::make_unique<testing::HeadlessBackend>();
    auto app = Builder().build(ctx, std::move(backend));
    ASSERT_TRUE(app);
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv(), which may invalidate the text that getenv() pointed to. Afterwards
    // the old pointer serves only as the sign of whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    // The app was built before the variable changed, so the path is worked out at this call and
    // not kept from the build.
    EXPECT_EQ(app->handle().app_data_dir().value(),
              std::filesystem::path("/tmp/xdg-data/org.example.test"));
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was set but empty is put back as empty, not removed.
    if (old) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

} // namespace
} // namespace merrowtalk::shell
