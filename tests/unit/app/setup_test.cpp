/*
 * Runs setup_app and the tray and window handlers on a headless backend, whose windows and tray
 * can be driven and read without a desktop. Most tests use the Setup fixture, call set_up
 * themselves, then raise a close, a tray event or a second start and read the window's flags back.
 * The quitting flag is shared with the handlers: while it is false a close hides the window to the
 * tray, and once it is true the close goes through. The SetupRun tests give set-up to the builder
 * instead and drive the run loop with posted tasks.
 */
#include "app/handlers.hpp"
#include "app/setup.hpp"
#include "app/tray_state.hpp"
#include "desktop_updates/update_service.hpp"
#include "mox_overlay/engine.hpp"
#include "plugins/opener.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace merrowtalk::app {
namespace {

using testing::TestApp;

// The image is 2 by 2 pixels of four bytes each, hence 16 bytes. Set-up needs this icon to create
// a tray; a plain test context has none, and the tests without a tray rely on that.
std::shared_ptr<context::AppContext> context_with_icon() {
    auto ctx = testing::make_test_context();
    ctx->default_window_icon = context::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    return ctx;
}

shell::Builder with_opener() {
    shell::Builder builder;
    builder.plugin(std::make_unique<plugins::OpenerPlugin>());
    return builder;
}

class Setup : public ::testing::Test {
protected:
    explicit Setup(std::shared_ptr<context::AppContext> ctx = context_with_icon())
        : t(std::move(ctx), with_opener()) {}

    // The fixture does not run set-up by itself, so a test can first spoil something set-up
    // depends on, or check what the handlers do before it.
    Status set_up() { return setup_app(t.handle(), capture); }
    // Asks the overlay engine's model, not the window. The engine is looked up among the
    // application's state, so call this after a successful set_up(). The lock is a temporary and
    // is released when the statement ends.
    bool hidden_to_tray() { return mox::engine_of(t.handle())->lock()->model.main_hidden_to_tray; }
    // Looks the window up by label on each call, so the answer follows the backend's present
    // state.
    std::shared_ptr<testing::HeadlessWindow> main() { return t.backend().window("main"); }

    // Members are initialised in the order of their declaration: quitting has to stand before
    // capture, which copies the pointer. The application comes last and so is destroyed first,
    // while the flag is still held here.
    std::shared_ptr<std::atomic<bool>> quitting = std::make_shared<std::atomic<bool>>(false);
    SetupCapture capture{quitting, 44548};
    TestApp t;
};

TEST_F(Setup, BringsUpTheServicesTheMainWindowAndTheTray) {
    ASSERT_TRUE(set_up());
    EXPECT_TRUE(t.handle().try_state<mox::Engine>());
    EXPECT_TRUE(t.handle().try_state<updates::DesktopUpdateService>());
    ASSERT_TRUE(main());
    EXPECT_EQ(main()->attributes.url, "http://localhost:44548");
    EXPECT_EQ(main()->attributes.title, "Merrowtalk");

    ASSERT_NE(t.backend().tray, nullptr);
    const auto& tray = t.backend().tray->attributes;
    EXPECT_EQ(tray.tooltip, "Merrowtalk");
    // Copying id and caption in pairs lets one comparison cover the order, the ids and the texts
    // of the whole menu.
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : tray.items) {
        items.emplace_back(item.id, item.text);
    }
    // The overlay's first sync, at the end of set-up, has captioned the first two items already.
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"open", "Убрать в трей"},
                         {"mox-show", "Показать Мокса"},
                         {"mox-reset", "Сброс положения Мокса"},
                         {"exit", "Выход"}}));
    EXPECT_TRUE(t.handle().try_state<TrayMenuState>());
}

// Everything set-up leaves behind (services, window and tray handlers, the automatic check)
// holds the application weakly: it ends with its last handle, shut down or not.
TEST(SetupLifetime, TheApplicationEndsWithItsLastHandle) {
    // Declared outside the inner block so that the data folder outlives the application that uses
    // it.
    testing::TempDir data;
    shell::WeakAppHandle weak;
    {
        // The builder, the application and the flag all belong to this block. Its end drops the
        // strong handles the test holds, and only the weak one is left to ask afterwards.
        shell::Builder builder = with_opener();
        builder.app_data_dir(data.path());
        auto built =
            builder.build(context_with_icon(), std::make_unique<testing::HeadlessBackend>());
        ASSERT_TRUE(built) << built.error();
        auto quitting = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(setup_app(built->handle(), SetupCapture{quitting, 44548}));
        weak = built->handle().downgrade();
        // Proves that the weak handle works while the application lives; without this, a handle
        // that was never valid would pass the check at the end.
        ASSERT_TRUE(weak.lock().has_value());
    }
    // A thread of the application's own (the pointer watch, a worker) may hold it for the length of
    // one pass; a cycle would hold it for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each poll takes a strong handle for a moment, but that temporary is gone before the sleep,
    // so the loop does not itself keep the application alive. An application that has already
    // ended costs no wait.
    while (weak.lock().has_value() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(weak.lock().has_value()) << "something the application keeps holds it";
}

TEST_F(Setup, AFailingUpdateServiceStopsBeforeAnyWindow) {
    // A plain file takes the place of the data folder, so the update service finds no usable
    // settings. The stream is a temporary, closed at the end of its statement, so the file is
    // there before set-up starts.
    std::filesystem::remove_all(t.data_dir());
    std::ofstream(t.data_dir()) << "a file where the data folder should be";
    Status s = set_up();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "settingsUnavailable");
    // The error has to come back before any window or tray is made, so a failed set-up leaves
    // nothing on the screen.
    EXPECT_TRUE(t.backend().created_labels.empty());
    EXPECT_EQ(t.backend().tray, nullptr);
}

// One way for the tray to fail and the exact line it prints. Without an icon the failure needs no
// help from the backend, so backend_error is empty in that case.
struct TrayFailure {
    bool icon;
    std::string backend_error;
    std::string line;
};

TEST(SetupTray, AFailingTrayIsReportedAndTheProgramGoesOn) {
    const TrayFailure cases[] = {
        {false, "",
         "[tray] Системный трей недоступен (window icon is unavailable); закрытие окна завершит "
         "приложение.\n"},
        {true, "no host",
         "[tray] Системный трей недоступен (could not create system tray: no host); закрытие окна "
         "завершит приложение.\n"},
    };
    for (const auto& c : cases) {
        TestApp t(c.icon ? context_with_icon() : testing::make_test_context(), with_opener());
        t.backend().fail_create_tray = c.backend_error;
        auto quitting = std::make_shared<std::atomic<bool>>(false);
        ::testing::internal::CaptureStderr();
        // A missing tray does not make set-up fail: the status is good and the cause is only
        // printed. The comparison below covers all of stderr, so a second message would fail it
        // too.
        ASSERT_TRUE(setup_app(t.handle(), SetupCapture{quitting, 44548}));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_TRUE(t.backend().window("main"));
        // The menu state is registered only along with a working tray, so its absence marks an
        // application that has none.
        EXPECT_FALSE(t.handle().try_state<TrayMenuState>());
        // Without a tray the close goes on.
        EXPECT_TRUE(t.backend().window("main")->user_close());
    }
}

TEST_F(Setup, ClosingHidesToTheTrayUnlessQuitting) {
    ASSERT_TRUE(set_up());
    // user_close returns whether the close goes ahead. False means that the handler kept the
    // window and hid it, which both the window and the engine's model must show.
    EXPECT_FALSE(main()->user_close());
    EXPECT_FALSE(main()->visible);
    EXPECT_TRUE(hidden_to_tray());

    on_tray_menu_event(t.handle(), "open", quitting);
    EXPECT_TRUE(main()->visible);
    EXPECT_TRUE(main()->focused);
    EXPECT_FALSE(hidden_to_tray());

    // This is the same atomic that set-up received through the capture, so the close handler sees
    // the change without being told.
    quitting->store(true);
    EXPECT_TRUE(main()->user_close());
}

TEST_F(Setup, ClosingWhenHidingFailsEndsTheProgram) {
    ASSERT_TRUE(set_up());
    // Makes the window's own operations fail with this text. Hiding then fails, and the handler
    // lets the close through instead of keeping a window it could not hide.
    main()->fail_with = "no compositor";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(main()->user_close());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tray] Не удалось скрыть окно; приложение будет закрыто: no compositor\n");
}

TEST_F(Setup, OpenTogglesAndAMinimizedWindowCountsAsHidden) {
    ASSERT_TRUE(set_up());
    ASSERT_TRUE(main_window_visible(t.handle()));
    on_tray_menu_event(t.handle(), "open", quitting);
    EXPECT_FALSE(main()->visible);

    // The flags are set by hand to the state of a minimized window, which is visible and yet not
    // on view. main_window_visible must answer false here, or "open" would take the hiding branch
    // instead of bringing the window back.
    main()->visible = true;
    main()->minimized = true;
    EXPECT_FALSE(main_window_visible(t.handle()));
    on_tray_menu_event(t.handle(), "open", quitting);
    EXPECT_TRUE(main()->visible);
    EXPECT_FALSE(main()->minimized);
}

// Tray hosts pass on the left click ("Activate") and the middle click ("SecondaryActivate").
TEST_F(Setup, TrayIconLeftOrMiddleReleaseShowsTheWindowAndNothingElseDoes) {
    ASSERT_TRUE(set_up());
    using E = shell::TrayIconEvent;
    // Each of these differs from a left or middle release in one respect: the button is only
    // pressed, it is the right one, or the event is of another kind. The window is hidden before
    // each so that a wrong reaction shows.
    for (E e : {E{E::Kind::click, E::Button::left, E::State::down},
                E{E::Kind::click, E::Button::middle, E::State::down},
                E{E::Kind::click, E::Button::right, E::State::up},
                E{E::Kind::double_click, E::Button::left, E::State::up},
                E{E::Kind::enter, E::Button::left, E::State::up}}) {
        main()->visible = false;
        on_tray_icon_event(t.handle(), e);
        EXPECT_FALSE(main()->visible);
    }
    for (E::Button button : {E::Button::left, E::Button::middle}) {
        // All three flags are reset in each round; otherwise the middle button would pass on what
        // the left one had left behind.
        main()->visible = false;
        main()->minimized = true;
        main()->focused = false;
        on_tray_icon_event(t.handle(), E{E::Kind::click, button, E::State::up});
        EXPECT_TRUE(main()->visible);
        EXPECT_FALSE(main()->minimized);
        EXPECT_TRUE(main()->focused);
        EXPECT_FALSE(hidden_to_tray());
    }
}

TEST_F(Setup, ASecondStartShowsTheMainWindowHiddenInTheTray) {
    ASSERT_TRUE(set_up());
    EXPECT_FALSE(main()->user_close());
    ASSERT_FALSE(main()->visible);
    // Cleared by hand so that the focus seen below must come from on_second_start.
    main()->focused = false;
    on_second_start(t.handle());
    EXPECT_TRUE(main()->visible);
    EXPECT_TRUE(main()->focused);
    EXPECT_FALSE(hidden_to_tray());
}

// Refuses the chat's origin, as the asset server does when another program holds its port.
class PortTaken : public shell::Plugin {
public:
    std::string name() const override { return "localhost"; }
    Status start(const shell::AppHandle&) override { return {}; }
    bool allows_url(const std::string& url) const override {
        // rfind with position 0 can match only at the start, so this is a prefix test: the chat's
        // origin is refused with any path, and other addresses are allowed.
        return url.rfind("http://localhost:44548", 0) != 0;
    }
};

TEST(SetupPortTaken, TheMainWindowShowsANoticeOfItsOwnAndTheTrayIsThere) {
    shell::Builder builder = with_opener();
    builder.plugin(std::make_unique<PortTaken>());
    TestApp t(context_with_icon(), std::move(builder));
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    // A refused origin is no failure of set-up either. The window is still made, under the same
    // label and title, and closing it still hides it to the tray.
    ASSERT_TRUE(setup_app(t.handle(), SetupCapture{quitting, 44548}));
    auto main = t.backend().window("main");
    ASSERT_TRUE(main);
    // The window gets its page as local HTML instead of an address, so nothing is loaded from the
    // port that the other program holds.
    EXPECT_EQ(main->attributes.url, "");
    ASSERT_TRUE(main->attributes.local_html);
    EXPECT_NE(main->attributes.local_html->find("Порт 44548 занят другой программой."),
              std::string::npos);
    EXPECT_EQ(main->attributes.title, "Merrowtalk");
    EXPECT_TRUE(t.handle().try_state<TrayMenuState>());
    EXPECT_FALSE(main->user_close()) << "closing hides to the tray as usual";
}

TEST_F(Setup, TheTrayMascotItemsNeedASession) {
    ASSERT_TRUE(set_up());
    ::testing::internal::CaptureStderr();
    // Without a session both items end in the same error, printed once for each, and no overlay
    // window is created.
    on_tray_menu_event(t.handle(), "mox-show", quitting);
    on_tray_menu_event(t.handle(), "mox-reset", quitting);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mox] stale session\n[mox] stale session\n");
    EXPECT_FALSE(t.handle().get_window("mox-overlay").has_value());
}

TEST_F(Setup, TheTrayMascotItemsShowTheMascotAndResetItsPlace) {
    ASSERT_TRUE(set_up());
    const auto engine = mox::engine_of(t.handle());
    // Starts a session directly in the model, without which the two items are refused. The lock
    // lasts for this statement only, so the handlers below do not run while the test holds it.
    engine->lock()->model.reset_session("3f0c6a52-8f7e-4d0b-9a51-2b7c4e1d9f00");
    // The main window is visible after set-up, so the first "open" hides it.
    on_tray_menu_event(t.handle(), "open", quitting);
    ASSERT_FALSE(main()->visible);

    ::testing::internal::CaptureStderr();
    on_tray_menu_event(t.handle(), "mox-show", quitting);
    EXPECT_TRUE(engine->lock()->model.shown_by_user);
    on_tray_menu_event(t.handle(), "mox-reset", quitting);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // One click on the reset item raises the sequence by exactly one; showing the mascot before it
    // must not count.
    EXPECT_EQ(engine->lock()->model.reset_sequence, 1u);
    EXPECT_TRUE(t.handle().get_window("mox-overlay").has_value());
    // The position is also kept on disk, in the data folder, by the time the handler has returned.
    EXPECT_TRUE(std::filesystem::exists(t.data_dir() / "mox-position.json"));
}

TEST_F(Setup, TrayCaptionsFollowTheVisibilitiesOnlyWhenTheyChange) {
    ASSERT_TRUE(set_up());
    auto* tray = t.backend().tray;
    EXPECT_FALSE(overlay_shown_in_tray(t.handle()));
    int before = tray->caption_changes;
    // The arguments are the visibility of the main window and then of the overlay. Set-up left
    // them at true and false, so only the mascot's caption has to change here, and the counter
    // must grow.
    sync_tray_labels(t.handle(), true, true);
    EXPECT_EQ(tray->text_of("open"), "Убрать в трей");
    EXPECT_EQ(tray->text_of("mox-show"), "Скрыть Мокса");
    EXPECT_TRUE(overlay_shown_in_tray(t.handle()));
    int after_first = tray->caption_changes;
    EXPECT_GT(after_first, before);
    // The same pair again must not touch the tray at all, which the unchanged counter shows.
    sync_tray_labels(t.handle(), true, true);
    EXPECT_EQ(tray->caption_changes, after_first);
    sync_tray_labels(t.handle(), false, true);
    EXPECT_EQ(tray->text_of("open"), "Открыть");
}

TEST_F(Setup, NewWindowRequestsGoToTheSystemHandlerForWebMailAndPhoneAddressesOnly) {
    ASSERT_TRUE(set_up());
    // The page asks for six new windows. The web, mail and phone addresses are handed on in the
    // order they came; the file, script and share addresses are dropped. None of them opens a
    // window inside the application, so "main" remains the only label created.
    main()->page_opens_window("https://example.org/room");
    main()->page_opens_window("file:///etc/passwd");
    main()->page_opens_window("javascript:alert(1)");
    main()->page_opens_window("mailto:team@example.org");
    main()->page_opens_window("tel:+4930123");
    main()->page_opens_window("smb://host/share");
    EXPECT_EQ(t.backend().opened_uris,
              (std::vector<std::string>{"https://example.org/room", "mailto:team@example.org",
                                        "tel:+4930123"}));
    EXPECT_EQ(t.backend().created_labels, std::vector<std::string>{"main"});
}

TEST_F(Setup, ShowMainWindowNamesWhatFailed) {
    // Before set-up there is no main window, and showing and hiding each report that with a text
    // of their own.
    EXPECT_EQ(show_main_window(t.handle()).error(), "Не найдено главное окно Merrowtalk.");
    EXPECT_EQ(hide_main_window(t.handle()).error(), "main window unavailable");
    ASSERT_TRUE(set_up());
    main()->fail_with = "gone";
    // The message joins the step that failed, here restoring the window's size, to the backend's
    // own text.
    EXPECT_EQ(show_main_window(t.handle()).error(), "Не удалось восстановить размер окна: gone");
}

TEST(SetupRun, TheTrayExitItemQuitsWithZero) {
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    SetupCapture capture{quitting, 44548};
    shell::Builder builder = with_opener();
    // The lambda keeps its own copy of the capture, but the copy points to the same flag, so the
    // test sees what the tray handler stores.
    builder.setup([capture](const shell::AppHandle& app) { return setup_app(app, capture); });
    TestApp t(context_with_icon(), std::move(builder));
    auto& backend = t.backend();
    // The task runs inside the run loop and reads the tray only then, when set-up must already
    // have created it.
    backend.post([&] { backend.tray->attributes.on_menu_item("exit"); });
    std::vector<shell::RunEventKind> events;
    int code = t.app().run([&](const shell::AppHandle&, const shell::RunEvent& e) {
        events.push_back(e.kind);
        // The exit item has to set the flag before it asks for the exit; otherwise the close
        // handler could still hide the window to the tray.
        if (e.kind == shell::RunEventKind::exit_requested) {
            EXPECT_TRUE(quitting->load());
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<shell::RunEventKind>{shell::RunEventKind::ready,
                                                        shell::RunEventKind::exit_requested,
                                                        shell::RunEventKind::exit}));
}

// Another client destroys the main window: with a tray the program goes on, and "open" makes the
// chat again, with the handlers of the first; without one the program ends as if it were closed.
TEST(SetupRun, AMainWindowDestroyedFromOutsideIsMadeAgainWhenAskedFor) {
    for (const bool tray : {true, false}) {
        auto quitting = std::make_shared<std::atomic<bool>>(false);
        SetupCapture capture{quitting, 44548};
        shell::Builder builder = with_opener();
        builder.setup([capture](const shell::AppHandle& app) { return setup_app(app, capture); });
        ::testing::internal::CaptureStderr();
        // In the round without an icon set-up prints its tray warning. Stderr is captured around
        // the run and thrown away, as the wording is checked in a test above.
        TestApp t(tray ? context_with_icon() : testing::make_test_context(), std::move(builder));
        auto& backend = t.backend();
        std::shared_ptr<testing::HeadlessWindow> first;
        backend.post([&] {
            // Holding the first window keeps its object alive. Otherwise a new window could get
            // the same address, and the comparison with the first would prove nothing.
            first = backend.window("main");
            ASSERT_TRUE(first);
            shell::WindowEvent gone;
            gone.kind = shell::WindowEventKind::destroyed;
            first->raise(gone);
        });
        // Only a program with a tray needs a second task, which reopens the window and then leaves
        // through the exit item. Without a tray nothing asks for an exit, so the destroyed window
        // itself must end the loop, or run would not return.
        if (tray) {
            backend.post([&] {
                EXPECT_FALSE(t.handle().get_window("main"));
                // The caption must already have changed to "open" because of the destroyed event,
                // with no click on the tray.
                EXPECT_EQ(backend.tray->text_of("open"), "Открыть");
                backend.tray->attributes.on_menu_item("open");
                const auto again = backend.window("main");
                ASSERT_TRUE(again);
                EXPECT_NE(again, first);
                EXPECT_TRUE(again->visible);
                EXPECT_EQ(again->attributes.url, "http://localhost:44548");
                // Its close hides it to the tray, as the first one's did.
                EXPECT_FALSE(again->user_close());
                EXPECT_FALSE(again->visible);
                backend.tray->attributes.on_menu_item("exit");
            });
        }
        std::vector<shell::RunEventKind> events;
        const int code = t.app().run(
            [&](const shell::AppHandle&, const shell::RunEvent& e) { events.push_back(e.kind); });
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 0);
        EXPECT_EQ(events, (std::vector<shell::RunEventKind>{shell::RunEventKind::ready,
                                                            shell::RunEventKind::exit_requested,
                                                            shell::RunEventKind::exit}))
            << (tray ? "with a tray" : "without a tray");
        // The two rounds end with the same code and events; the flag tells them apart. It is set
        // in the round that used the exit item and stays false where the lost window ended the
        // program.
        EXPECT_EQ(quitting->load(), tray) << "only the tray's exit item ends a program with a tray";
    }
}

} // namespace
} // namespace merrowtalk::app
