/*
 * Tests how the overlay window is built and how it answers its events, on a headless backend. The
 * overlay's address is derived from that of the main window, so main has to be open first or
 * creation fails. Creation then places the window and, once that has worked, installs the handler
 * for its events. The tests read the requested attributes, raise events or close the window as a
 * user would, and then watch the engine's model, the sent states and the position file.
 */
#include "desktop_fixture.hpp"
#include "mox_overlay/lifecycle.hpp"
#include "mox_overlay/overlay_window.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::mox {
namespace {

TEST(OverlayPageUrl, KeepsTheOriginAndDropsQueryAndFragment) {
    EXPECT_EQ(overlay_page_url("http://localhost:44548/index.html?room=1#top"),
              "http://localhost:44548/mox-overlay.html");
    // Scheme and host come back in lower case. The navigation check compares whole addresses, so
    // one fixed spelling matters.
    EXPECT_EQ(overlay_page_url("HTTP://LocalHost:44548"),
              "http://localhost:44548/mox-overlay.html");
    // The entire path is replaced, and not just its last part: /a/b/ leaves no trace.
    EXPECT_EQ(overlay_page_url("https://chat.example/a/b/"),
              "https://chat.example/mox-overlay.html");
    // Text that does not parse as an address gives no value instead of a guessed page.
    EXPECT_EQ(overlay_page_url("not a url"), std::nullopt);
}

class OverlayWindow : public fixtures::DesktopApp {
protected:
    // Opens main itself and not in a constructor, because one test needs a program without a main
    // window.
    std::shared_ptr<merrowtalk::testing::HeadlessWindow> create() {
        open("main");
        // Set between opening main and building the overlay, since creation reads the address at
        // that moment. The query and fragment are there to be dropped.
        backend().window("main")->url = "http://localhost:44548/index.html?room=1#top";
        auto created = create_overlay_window(handle());
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
        return backend().window("mox-overlay");
    }

    shell::WindowEvent event(shell::WindowEventKind kind) {
        shell::WindowEvent e;
        e.kind = kind;
        return e;
    }
};

TEST_F(OverlayWindow, IsBuiltHiddenFramelessOnTopAndMouseTransparent) {
    const auto window = create();
    ASSERT_NE(window, nullptr);
    // The attributes are what was asked of the backend at creation, while the fields of the window
    // itself show its present state. Visibility is checked in both, so a show right after creation
    // would be noticed.
    const auto& a = window->attributes;
    EXPECT_EQ(a.url, "http://localhost:44548/mox-overlay.html");
    EXPECT_EQ(a.title, "Мокс");
    EXPECT_FALSE(a.visible);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(a.decorations);
    EXPECT_TRUE(a.transparent);
    EXPECT_TRUE(a.always_on_top);
    EXPECT_TRUE(a.skip_taskbar);
    EXPECT_FALSE(a.focus_on_show);
    EXPECT_FALSE(a.resizable);
    ASSERT_TRUE(a.inner_size.has_value());
    EXPECT_DOUBLE_EQ(a.inner_size->width, 496);
    EXPECT_DOUBLE_EQ(a.inner_size->height, 520);
    EXPECT_TRUE(a.desktop_overlay);
    EXPECT_EQ(a.share_process_with, std::optional<std::string>("main"));
    EXPECT_TRUE(window->ignore_cursor_events);
    // Without regions yet, the shape placement hands it takes no input and shows nothing.
    ASSERT_FALSE(window->shapes.empty());
    EXPECT_EQ(window->shapes.back(), (shell::WindowShape{std::vector<shell::PhysicalRect>{}, {}}));
    // With nothing saved this is the default spot that plan_placement gives for a work area of
    // 1920 by 1040, so creation has already placed the window.
    EXPECT_EQ(window->position, (shell::PhysicalPosition{1408, 496}));
}

// The shape handed over last belonged to a window that is gone: the next one gets it anew.
TEST_F(OverlayWindow, AWindowMadeAgainGetsTheCurrentShape) {
    // The region is set before the first window exists, so both windows are built from the same
    // engine state and their shapes can be compared.
    engine()->lock()->hit_regions = {{10, 20, 30, 40}};
    const auto first = create();
    ASSERT_NE(first, nullptr);
    ASSERT_FALSE(first->shapes.empty());
    const shell::WindowShape shape = first->shapes.back();
    // An unset input differs from an empty list, so it is checked before the list is read.
    ASSERT_TRUE(shape.input.has_value());
    ASSERT_EQ(shape.input->size(), 1u);

    // The event stands for the window system taking the window away. Handling it must also forget
    // the last shape handed over, or the equal shape of the next window would be skipped as
    // already applied.
    first->raise(event(shell::WindowEventKind::destroyed));
    ASSERT_FALSE(handle().get_window("mox-overlay"));
    ASSERT_TRUE(create_overlay_window(handle()).ok());
    const auto second = backend().window("mox-overlay");
    ASSERT_NE(second, first);
    ASSERT_FALSE(second->shapes.empty()) << "the new window kept taking no clicks";
    EXPECT_EQ(second->shapes.back(), shape);
}

TEST_F(OverlayWindow, FailuresBeforeTheWindowExistsLeaveNone) {
    // No window is open yet, so the missing main window is reported before the backend is asked
    // for anything.
    auto missing_main = create_overlay_window(handle());
    ASSERT_FALSE(missing_main.ok());
    EXPECT_EQ(missing_main.error(), "main window unavailable");

    open("main");
    backend().fail_create_window = "no display";
    auto refused = create_overlay_window(handle());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no display");
    EXPECT_FALSE(handle().get_window("mox-overlay").has_value());
}

TEST_F(OverlayWindow, AFailedFirstPlacementLeavesTheWindowWithoutItsHandler) {
    open("main");
    // Without a monitor the placement fails, but by then the backend has already made the window.
    // Creation reports the error and leaves that window in place.
    backend().monitor_list.clear();
    auto created = create_overlay_window(handle());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "monitor unavailable");
    const auto window = backend().window("mox-overlay");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->user_close()); // no handler turns the close away
}

TEST_F(OverlayWindow, NavigatesOnlyToItsOwnPage) {
    const auto window = create();
    EXPECT_TRUE(window->may_navigate("http://localhost:44548/mox-overlay.html"));
    // The comparison is exact. Even an empty query or a fragment on the right page is refused, as
    // are another port and another scheme.
    for (const char* other :
         {"http://localhost:44548/mox-overlay.html#x", "http://localhost:44548/mox-overlay.html?",
          "http://localhost:44548/mox-overlay.html/", "http://localhost:44548/index.html",
          "http://localhost:44549/mox-overlay.html", "https://localhost:44548/mox-overlay.html"}) {
        EXPECT_FALSE(window->may_navigate(other)) << other;
    }
}

TEST_F(OverlayWindow, NewWindowRequestsGoNowhere) {
    const auto window = create();
    window->page_opens_window("https://example.org/");
    // Checks both ways out: the address is not passed on to the system, and no further window
    // appears behind the two known labels.
    EXPECT_TRUE(backend().opened_uris.empty());
    EXPECT_EQ(backend().created_labels, (std::vector<std::string>{"main", "mox-overlay"}));
}

TEST_F(OverlayWindow, ACloseWhileEnabledHidesTheMascotInstead) {
    const auto window = create();
    window->visible = true;
    // No page has acknowledged anything here, so the shown state is set by hand on the window and
    // in the engine alike.
    engine()->set_shown(true);
    const std::uint64_t before = revision();
    const auto emitted = states("main").size();

    // False means that the handler turned the close away. It records the user's wish in the model
    // and syncs, which hides the window and sends one new state to main.
    EXPECT_FALSE(window->user_close());
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(engine()->shown());
    EXPECT_TRUE(engine()->lock()->model.hidden_by_user);
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(states("main").size(), emitted + 1);

    // A second close is turned away as well and raises the revision again, although the mascot is
    // already hidden by the user.
    EXPECT_FALSE(window->user_close());
    EXPECT_EQ(revision(), before + 2);
    EXPECT_TRUE(handle().get_window("mox-overlay").has_value());
}

TEST_F(OverlayWindow, ACloseAfterShutdownClosesAndChangesNothing) {
    const auto window = create();
    disable_overlay(handle());
    // Read after disable_overlay(), so whatever the shutdown itself changes is not counted against
    // the close.
    const std::uint64_t before = revision();
    // Once the overlay is disabled the handler lets the close through; refusing it would keep a
    // window alive during shutdown.
    EXPECT_TRUE(window->user_close());
    EXPECT_EQ(revision(), before);
    EXPECT_FALSE(engine()->lock()->model.hidden_by_user);
}

TEST_F(OverlayWindow, AScaleChangeReplacesTheHiddenWindow) {
    const auto window = create();
    // At scale 2 the window at 1408, 496 with 496 by 520 pixels measures 704, 248 and 248 by 260.
    // The anchor lies 160 and 164 before the far edges: 704 + 248 - 160 = 792 and 248 + 260 - 164
    // = 344.
    backend().monitor_list = {fixtures::make_monitor("DP-1", 0, 0, 3840, 2100, 2.0)};
    window->raise(event(shell::WindowEventKind::scale_factor_changed));
    EXPECT_FALSE(engine()->lock()->needs_placement); // taken by the sync it requested
    // Measured at the new scale, saved, and placed again from the saved anchor.
    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":792.0,"y":344.0})");
    // The anchor 792, 344 is before the middle 960, 525, so the window starts 16 and 8 before it,
    // at 776, 336. Doubled, that is 1552, 672.
    EXPECT_EQ(window->position, (shell::PhysicalPosition{1552, 672}));
}

TEST_F(OverlayWindow, MovesAndResizesTriggerNothing) {
    const auto window = create();
    const std::uint64_t before = revision();
    const auto emitted = states("main").size();
    // Placement moves and sizes the window itself, so an answer to these events could set off
    // another placement.
    window->raise(event(shell::WindowEventKind::moved));
    window->raise(event(shell::WindowEventKind::resized));
    window->raise(event(shell::WindowEventKind::focused));
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(states("main").size(), emitted);
    // Creating the window at its default spot writes no file either.
    EXPECT_FALSE(read_position_file().has_value());
}

} // namespace
} // namespace merrowtalk::mox
