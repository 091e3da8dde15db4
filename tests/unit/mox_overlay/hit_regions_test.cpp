/*
 * Checks how the regions a page publishes become the window's input shape, and how a walk offset
 * becomes a window position. The first half calls the range check, the walk arithmetic and the
 * shape builder directly with tables of cases. The second half sends commands to a headless
 * overlay window and reads back the shapes, positions and drag starts it recorded. The engine
 * state links these commands: regions stored by one are reused when a drag ends or the placement
 * changes, and a pending drag holds back walks.
 */
#include "desktop_fixture.hpp"
#include "mox_overlay/hit_regions.hpp"
#include "mox_overlay/overlay_window.hpp"
#include "mox_overlay/placement.hpp"
#include "overlay_fixtures.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace merrowtalk::mox {
namespace {

using fixtures::test_epoch;
using shell::PhysicalRect;

// NaN compares false with everything, so a range check written as "refuse if below or above" would
// let it through; the NaN rows guard against that.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct CheckCase {
    const char* name;
    std::vector<Region> regions;
    // Unset means the page asks for no walk, which is accepted like an offset in range.
    std::optional<double> walk_offset;
    const char* error; // null: accepted
};

// The far edges are what count, and the limit itself is allowed: 590 + 10 = 600 passes, while 590
// + 10.5 and 300 + 300.5 both give 600.5 and fail. In the same way offsets of 280 either way and a
// list of 8192 regions pass, while 280.5 and 8193 do not.
TEST(HitRegionCheck, RefusesWhatNoPageCanDraw) {
    const CheckCase cases[] = {
        {"no regions", {}, std::nullopt, nullptr},
        {"up to the extent", {{590, 0, 10, 600}}, std::nullopt, nullptr},
        {"past the extent across", {{590, 0, 10.5, 1}}, std::nullopt, "invalid hit regions"},
        {"past the extent down", {{0, 300, 1, 300.5}}, std::nullopt, "invalid hit regions"},
        {"negative zero", {{-0.0, -0.0, 1, 1}}, std::nullopt, nullptr},
        {"negative", {{-0.5, 0, 1, 1}}, std::nullopt, "invalid hit regions"},
        {"negative size", {{10, 10, -1, 1}}, std::nullopt, "invalid hit regions"},
        {"not a number", {{nan, 0, 1, 1}}, std::nullopt, "invalid hit regions"},
        {"infinite size", {{0, 0, inf, 1}}, std::nullopt, "invalid hit regions"},
        {"one bad among good", {{0, 0, 1, 1}, {0, 0, 1, nan}}, std::nullopt, "invalid hit regions"},
        {"walk at the limit", {}, 280.0, nullptr},
        {"walk at the other limit", {}, -280.0, nullptr},
        {"walk past the limit", {}, 280.5, "invalid walk offset"},
        {"walk not a number", {}, nan, "invalid walk offset"},
        {"walk infinite", {}, -inf, "invalid walk offset"},
        {"the offset is checked first", {{nan, 0, 1, 1}}, inf, "invalid walk offset"},
        {"most regions", std::vector<Region>(8192, Region{0, 0, 1, 1}), std::nullopt, nullptr},
        {"one too many", std::vector<Region>(8193, Region{0, 0, 1, 1}), std::nullopt,
         "invalid hit regions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status checked = check_hit_regions(c.regions, c.walk_offset);
        if (c.error) {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), c.error);
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on an accepted status.
            EXPECT_TRUE(checked.ok()) << checked.error();
        }
    }
}

struct WalkCase {
    std::optional<double> offset;
    double scale;
    // The expected left edge in physical pixels; the offset and the room beside the window are in
    // units before scaling.
    std::int32_t x;
};

// The offset is limited to the room first and scaled afterwards. At scale 1.5, -280 becomes -100
// and then -150, giving 850; limiting after scaling would give 900. Rounding comes last: 33.3 *
// 1.5 = 49.95 becomes 50, and 1.5 and -1.5 become 2 and -2.
TEST(WalkMove, KeepsWithinTheRoomScalesAndRoundsHalvesAwayFromZero) {
    // The placed window at x 1000, y 300; room 100 to the left and 50 to the right.
    const WalkCase cases[] = {
        {std::nullopt, 1.0, 1000}, {0.0, 1.0, 1000},  {-280.0, 1.0, 900}, {60.0, 1.0, 1050},
        {33.3, 1.0, 1033},         {0.5, 1.0, 1001},  {-0.5, 1.0, 999},   {-280.0, 1.5, 850},
        {60.0, 1.5, 1075},         {33.3, 1.5, 1050}, {1.0, 1.5, 1002},   {-1.0, 1.5, 998},
        {std::nullopt, 1.5, 1000},
    };
    for (const auto& c : cases) {
        // An unset offset is printed as negative zero, which tells its rows apart from the one
        // with a real 0.0.
        SCOPED_TRACE(::testing::Message()
                     << "offset " << c.offset.value_or(-0.0) << " scale " << c.scale);
        const WindowPlacement walked =
            walked_position(WindowPlacement{1000, 300, c.scale}, c.offset, 100.0, 50.0);
        EXPECT_EQ(walked, (WindowPlacement{c.x, 300, c.scale}));
    }
}

TEST(WalkMove, NeverLeavesTheThirtyTwoBitRange) {
    constexpr auto top = std::numeric_limits<std::int32_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int32_t>::min();
    // The room of 300 exceeds the offset, so it is the integer limit that stops the move: 280 * 2
    // = 560 against 10 pixels left. The limit has to apply before the conversion, because
    // converting a double outside the range of the integer type is undefined behaviour.
    EXPECT_EQ(walked_position({top - 10, 0, 2.0}, 280.0, 0.0, 300.0).x, top);
    EXPECT_EQ(walked_position({bottom + 10, 0, 2.0}, -280.0, 300.0, 0.0).x, bottom);
    EXPECT_EQ(walked_position({5, 0, 1e300}, 280.0, 0.0, 300.0).x, top);
    EXPECT_EQ(walked_position({5, 0, nan}, 280.0, 0.0, 300.0).x, 5) << "a NaN walks nowhere";
}

struct ShapeCase {
    const char* name;
    std::vector<Region> regions;
    double scale;
    bool dragging;
    // Unset means the whole window takes the mouse, while an empty list means no part of it does;
    // the two must not be confused.
    std::optional<std::vector<PhysicalRect>> input;
    std::vector<PhysicalRect> visible;
};

// Edges are rounded, not sizes. For {0.5, 1.25, 2.0, 1.5} at 1.5 the left and top edges 0.75 and
// 1.875 go down to 0 and 1, and the right and bottom edges 3.75 and 4.125 go up to 4 and 5, so the
// result is 4 by 4. Rounding the sizes 3 and 2.25 up alone would give 3 by 3 and cut off the far
// edges.
TEST(OverlayShape, IsTheRegionsTimesTheScaleOrTheWholeWindowInADrag) {
    const std::vector<PhysicalRect> two{{10, 20, 30, 40}, {100, 0, 5, 5}};
    const ShapeCase cases[] = {
        {"no regions: nothing takes input", {}, 1.0, false, std::vector<PhysicalRect>{}, {}},
        {"no regions in a drag: everything does", {}, 1.0, true, std::nullopt, {}},
        {"regions as they are", {{10, 20, 30, 40}, {100, 0, 5, 5}}, 1.0, false, two, two},
        {"in a drag input is everywhere, the visible part stays",
         {{10, 20, 30, 40}, {100, 0, 5, 5}},
         1.0,
         true,
         std::nullopt,
         two},
        {"scaled",
         {{10, 20, 30, 40}},
         2.0,
         false,
         std::vector<PhysicalRect>{{20, 40, 60, 80}},
         {{20, 40, 60, 80}}},
        {"fractions round outward",
         {{0.5, 1.25, 2.0, 1.5}},
         1.5,
         false,
         std::vector<PhysicalRect>{{0, 1, 4, 4}},
         {{0, 1, 4, 4}}},
        {"empty regions hold nothing",
         {{5, 5, 0, 10}, {5, 5, 10, 0}},
         1.0,
         false,
         std::vector<PhysicalRect>{},
         {}},
        {"an unusable scale counts as one",
         {{1, 2, 3, 4}},
         nan,
         false,
         std::vector<PhysicalRect>{{1, 2, 3, 4}},
         {{1, 2, 3, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const shell::WindowShape shape = overlay_shape(c.regions, c.dragging, c.scale);
        EXPECT_EQ(shape.input, c.input);
        EXPECT_EQ(shape.visible, c.visible);
    }
}

// The overlay window as the sync builds it, on the 1920 by 1040 work area, inside a session whose
// mascot is on the desktop.
class HitRegions : public fixtures::DesktopApp {
protected:
    HitRegions() {
        open("main");
        {
            // The block gives the lock back before the window is created, so the code that builds
            // it can take the lock itself.
            auto state = engine()->lock();
            // Replaces the whole model, so the two flags below must be set after it or they would
            // be lost.
            state->model = fixtures::announcing_model(false);
            state->model.preferences.always_visible = true;
            state->model.main_hidden_to_tray = true;
        }
        auto created = create_overlay_window(handle());
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
        window_ = created.value();
        // The headless window behind the same label, where tests read the effects of a command or
        // make the next call fail.
        native_ = backend().window("mox-overlay");
    }

    // Sends the regions under the session's own epoch unless a test passes another; leaving out
    // walk publishes no offset, which also ends a walk in progress.
    Status publish(std::vector<Region> regions, std::optional<double> walk = std::nullopt,
                   std::string_view epoch = test_epoch) {
        return mox_hit_regions(*window_, handle(), epoch, std::move(regions), walk);
    }

    std::optional<shell::Window> window_;
    std::shared_ptr<merrowtalk::testing::HeadlessWindow> native_;
};

TEST_F(HitRegions, StoredRegionsShapeTheWindowOnceEach) {
    // Taken as a starting count, because building the window may have sent shapes already.
    const std::size_t shapes = native_->shapes.size();
    ASSERT_TRUE(publish({{1, 2, 3, 4}}).ok());
    EXPECT_EQ(engine()->lock()->hit_regions, (std::vector<Region>{{1, 2, 3, 4}}));
    ASSERT_EQ(native_->shapes.size(), shapes + 1);
    EXPECT_EQ(native_->shapes.back().input, (std::vector<PhysicalRect>{{1, 2, 3, 4}}));

    ASSERT_TRUE(publish({{1, 2, 3, 4}}).ok());
    EXPECT_EQ(native_->shapes.size(), shapes + 1) << "an unchanged shape is not sent again";

    native_->fail_with = "no display";
    ASSERT_TRUE(publish({{5, 5, 5, 5}}).ok()) << "a refused shape is no error of the page's";
    native_->fail_with.clear();
    // The same regions go out again here because the comparison is with the last shape the window
    // accepted, not with the last one requested.
    ASSERT_TRUE(publish({{5, 5, 5, 5}}).ok());
    EXPECT_EQ(native_->shapes.back().input, (std::vector<PhysicalRect>{{5, 5, 5, 5}}))
        << "the refused shape is tried again";
}

TEST_F(HitRegions, AStaleEpochOrBadInputStoresNothing) {
    ASSERT_TRUE(publish({{1, 2, 3, 4}}).ok());
    // A stale epoch is answered with ok and ignored, whereas a bad region or offset below is
    // answered with an error.
    EXPECT_TRUE(publish({{9, 9, 9, 9}}, 10.0, "").ok());
    EXPECT_TRUE(publish({{9, 9, 9, 9}}, 10.0, "another").ok());
    EXPECT_FALSE(publish({{9, 9, 9, nan}}).ok());
    EXPECT_FALSE(publish({{9, 9, 9, 9}}, 300.0).ok());
    EXPECT_EQ(engine()->lock()->hit_regions, (std::vector<Region>{{1, 2, 3, 4}}));
    // A walk of 10 that slipped through would have left the window at 1418.
    EXPECT_EQ(native_->position, (shell::PhysicalPosition{1408, 496}));
}

TEST_F(HitRegions, AWalkMovesTheWindowAndNoOffsetBringsItBackOnce) {
    // The default spot leaves 1408 to the left and 16 to the right.
    ASSERT_TRUE(publish({}, -100.0).ok());
    EXPECT_EQ(native_->position, (shell::PhysicalPosition{1308, 496}));
    // Offsets count from the placed spot, not from where the last walk ended. Here 40 is cut to
    // the 16 available, giving 1408 + 16 = 1424.
    ASSERT_TRUE(publish({}, 40.0).ok());
    EXPECT_EQ(native_->position, (shell::PhysicalPosition{1424, 496}));
    ASSERT_TRUE(publish({}).ok());
    EXPECT_EQ(native_->position, (shell::PhysicalPosition{1408, 496}));

    native_->position = {0, 0}; // moved by someone else: the program does not move it again
    ASSERT_TRUE(publish({}).ok());
    EXPECT_EQ(native_->position, (shell::PhysicalPosition{0, 0}));
}

TEST_F(HitRegions, AFailedMoveIsAnsweredAndRemembered) {
    native_->fail_with = "no display";
    const Status moved = publish({}, -10.0);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), "no display");
    // The target 1408 - 10 = 1398 is recorded although the window refused it. Unlike a refused
    // shape, a refused move is reported to the caller.
    EXPECT_EQ(engine()->lock()->applied_position, (WindowPlacement{1398, 496, 1.0}));
}

TEST_F(HitRegions, ADragTakesTheWholeWindowAndWalksNothing) {
    ASSERT_TRUE(publish({{1, 2, 3, 4}}).ok());
    ASSERT_TRUE(mox_start_drag(*window_, handle(), test_epoch).ok());
    EXPECT_TRUE(engine()->lock()->drag_pending);
    EXPECT_FALSE(engine()->lock()->reset_placement);
    EXPECT_EQ(native_->drag_starts, 1);
    EXPECT_FALSE(native_->shapes.back().input.has_value()) << "the whole window takes the mouse";

    // During a drag the regions are still stored and the visible part follows them, but the offset
    // is dropped, so the window does not jump away under the pointer.
    ASSERT_TRUE(publish({{7, 7, 7, 7}}, -100.0).ok());
    EXPECT_EQ(engine()->lock()->hit_regions, (std::vector<Region>{{7, 7, 7, 7}}));
    EXPECT_EQ(native_->position, (shell::PhysicalPosition{1408, 496}));
    EXPECT_FALSE(native_->shapes.back().input.has_value());
    EXPECT_EQ(native_->shapes.back().visible, (std::vector<PhysicalRect>{{7, 7, 7, 7}}));

    // Released while held: the pointer-watch thread ends it later.
    backend().left_button->store(merrowtalk::testing::HeadlessBackend::button_down);
    ASSERT_TRUE(mox_finish_drag(*window_, handle(), test_epoch).ok());
    EXPECT_TRUE(engine()->lock()->drag_pending);

    backend().left_button->store(merrowtalk::testing::HeadlessBackend::button_up);
    // Set before the release, since finishing the drag reads the position and saves it. The file
    // does not hold the window's corner but a point 336 to the right of it and 356 below: 84 + 336
    // = 420 and 42 + 356 = 398.
    native_->position = {84, 42};
    ASSERT_TRUE(mox_finish_drag(*window_, handle(), test_epoch).ok());
    EXPECT_FALSE(engine()->lock()->drag_pending);
    // The regions published during the drag take effect as the input shape once it ends.
    EXPECT_EQ(native_->shapes.back().input, (std::vector<PhysicalRect>{{7, 7, 7, 7}}));
    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":420.0,"y":398.0})");
}

TEST_F(HitRegions, ADragNeedsTheCurrentSessionAndTheMascotOnTheDesktop) {
    for (const char* epoch : {"", "another"}) {
        const Status refused = mox_start_drag(*window_, handle(), epoch);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "overlay unavailable");
    }
    engine()->lock()->model.suppressed = true; // the session is locked
    const Status refused = mox_start_drag(*window_, handle(), test_epoch);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "overlay unavailable");
    EXPECT_FALSE(engine()->lock()->drag_pending);
    // Refusal comes before the window is asked, so no native drag was started by these calls.
    EXPECT_EQ(native_->drag_starts, 0);

    // The release of a stale drag is no error and ends nothing.
    engine()->lock()->drag_pending = true;
    EXPECT_TRUE(mox_finish_drag(*window_, handle(), "another").ok());
    EXPECT_TRUE(engine()->lock()->drag_pending);
}

TEST_F(HitRegions, TheShapeFollowsTheScaleOfThePlacement) {
    ASSERT_TRUE(publish({{10, 20, 30, 40}}).ok());
    // The new scale of 2 reaches the window through the placement, with no new publish: the stored
    // {10, 20, 30, 40} is sent again as {20, 40, 60, 80}.
    backend().monitor_list = {fixtures::make_monitor("DP-1", 0, 0, 3840, 2100, 2.0)};
    ASSERT_TRUE(compute_placement(handle(), *window_, false, false).ok());
    EXPECT_EQ(native_->shapes.back().input, (std::vector<PhysicalRect>{{20, 40, 60, 80}}));
}

} // namespace
} // namespace merrowtalk::mox
