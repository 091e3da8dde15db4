/*
 * Tests where the overlay window goes, first as plain arithmetic and then applied to a window.
 * plan_placement turns a monitor, a saved anchor and a reset wish into position, size, layout and
 * walking room without touching any state. compute_placement and apply_placement read the position
 * file, pick the monitor, record the layout, ask the window to move and then record the result in
 * the engine. The order matters on failure, because what was recorded before the window refused
 * stays. A plan that changes the model raises its revision and drops the acknowledgement.
 */
#include "desktop_fixture.hpp"
#include "mox_overlay/placement.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace merrowtalk::mox {
namespace {

using fixtures::make_monitor;

struct PlanCase {
    const char* name;
    shell::Monitor monitor;
    // The anchor in logical pixels from the monitor's own origin. It is not the window's corner:
    // 100, 50 puts the window at 84, 42.
    std::optional<Position> saved;
    // Centres the mascot and wins over a saved anchor.
    bool reset;
    // In physical pixels of the whole desktop, so it includes the scale and the monitor's origin
    // and can be negative.
    shell::PhysicalPosition position;
    // In logical pixels: at scale 2 the position doubles while the size stays 496 by 520.
    double width;
    double height;
    // Set when the anchor lies before the middle of the width; exactly on the middle counts as
    // right. layout_top follows the same rule for the height.
    bool layout_left;
    bool layout_top;
    // Logical room between the window and the left edge of the work area, with walk_right for the
    // other side. On the default spot 1408 + 496 + 16 makes up the full 1920.
    double walk_left;
    double walk_right;
};

TEST(PlanPlacement, PutsTheMascotWhereItBelongsOnTheWorkArea) {
    // In the right and bottom layout the window starts 336 and 356 before the anchor, so 960, 520
    // gives 624, 164. In the left and top layout it is 16 and 8, so 959.9, 519.9 gives 943.9,
    // 511.9, cut to 943, 511.
    const shell::Monitor desk = make_monitor("DP-1", 0, 0, 1920, 1040);
    // An anchor at 1900 would put the window at 1564, but 1920 - 496 = 1424 is the last place
    // where it fits. On the 800 by 600 screen centring gives -8, -134; the window is held at 0, 0
    // and loses those pixels, leaving 488 by 386, so the mascot itself stays centred.
    const std::vector<PlanCase> cases = {
        {"default spot", desk, std::nullopt, false, {1408, 496}, 496, 520, false, false, 1408, 16},
        {"scale 2",
         make_monitor("DP-1", 0, 0, 3840, 2100, 2.0),
         std::nullopt,
         false,
         {2816, 1012},
         496,
         520,
         false,
         false,
         1408,
         16},
        {"saved top left",
         desk,
         Position{"DP-1", 100, 50},
         false,
         {84, 42},
         496,
         520,
         true,
         true,
         84,
         1340},
        {"just before the middle",
         desk,
         Position{"DP-1", 959.9, 519.9},
         false,
         {943, 511},
         496,
         520,
         true,
         true,
         943.9,
         480.1},
        {"at the middle",
         desk,
         Position{"DP-1", 960, 520},
         false,
         {624, 164},
         496,
         520,
         false,
         false,
         624,
         800},
        {"clamped",
         desk,
         Position{"DP-1", 1900, 1030},
         false,
         {1424, 520},
         496,
         520,
         false,
         false,
         1424,
         0},
        {"not finite",
         desk,
         Position{"DP-1", std::numeric_limits<double>::quiet_NaN(), 5},
         false,
         {1408, 496},
         496,
         520,
         false,
         false,
         1408,
         16},
        {"reset",
         desk,
         Position{"DP-1", 100, 50},
         true,
         {552, 86},
         496,
         520,
         false,
         false,
         552,
         872},
        {"reset small",
         make_monitor("DP-1", 0, 0, 800, 600),
         std::nullopt,
         true,
         {0, 0},
         488,
         386,
         false,
         false,
         0,
         312},
        {"small work area",
         make_monitor("DP-1", 0, 0, 400, 300),
         std::nullopt,
         false,
         {0, 0},
         400,
         300,
         false,
         true,
         0,
         0},
        {"left of the primary",
         make_monitor("DP-2", -1920, 0, 1920, 1040),
         std::nullopt,
         false,
         {-512, 496},
         496,
         520,
         false,
         false,
         1408,
         16},
    };
    for (const auto& c : cases) {
        // A saved anchor that is not a finite number is treated as none at all, which is why that
        // row expects the default spot.
        const PlacementPlan plan = plan_placement(c.monitor, c.saved, c.reset);
        EXPECT_EQ(plan.position, c.position) << c.name;
        EXPECT_DOUBLE_EQ(plan.size.width, c.width) << c.name;
        EXPECT_DOUBLE_EQ(plan.size.height, c.height) << c.name;
        EXPECT_EQ(plan.layout_left, c.layout_left) << c.name;
        EXPECT_EQ(plan.layout_top, c.layout_top) << c.name;
        // Values such as 943.9 and 480.1 have no exact binary form, and subtraction may shift
        // their last digits.
        EXPECT_NEAR(plan.walk_left, c.walk_left, 1e-9) << c.name;
        EXPECT_NEAR(plan.walk_right, c.walk_right, 1e-9) << c.name;
    }
}

TEST(PlanPlacement, PhysicalPositionSaturatesInsteadOfOverflowing) {
    // A reset window on a vanishing work area sits 160 logical pixels right of it.
    const shell::Monitor huge_scale = make_monitor("DP-1", 0, 0, 1920, 1040, 1e300);
    // The scaled value is far outside 32 bits, and converting it directly would be undefined. It
    // is held at the largest value instead.
    const PlacementPlan plan = plan_placement(huge_scale, std::nullopt, true);
    EXPECT_EQ(plan.position.x, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(plan.position.y, std::numeric_limits<std::int32_t>::max());
    // A scale of 0 cannot be divided by; the result is the one for scale 1.
    const shell::Monitor bogus = make_monitor("DP-1", 0, 0, 1920, 1040, 0.0);
    EXPECT_EQ(plan_placement(bogus, std::nullopt, false).position,
              (shell::PhysicalPosition{1408, 496}));
}

class ComputePlacement : public fixtures::DesktopApp {};

TEST_F(ComputePlacement, SizesMovesAndRecordsTheLayout) {
    const auto window = bare_overlay();
    // An acknowledgement of revision 0 is put in place so that the test can see it dropped once
    // the layout changes.
    engine()->lock()->ready_acknowledgement = ReadyAcknowledgement{"e", 0};
    write_position_file(R"({"monitor":"DP-1","x":100,"y":50})");
    ASSERT_TRUE(apply_placement(handle(), window).ok());

    const auto native = backend().window("mox-overlay");
    EXPECT_EQ(native->position, (shell::PhysicalPosition{84, 42}));
    // The scale is 1 here, so the physical size has the same numbers as the logical one.
    EXPECT_EQ(native->size, (shell::PhysicalSize{496, 520}));
    auto state = engine()->lock();
    EXPECT_TRUE(state->model.layout_left);
    EXPECT_TRUE(state->model.layout_top);
    EXPECT_DOUBLE_EQ(state->model.walk_left, 84);
    EXPECT_DOUBLE_EQ(state->model.walk_right, 1340);
    EXPECT_EQ(state->model.revision, 2u); // the layout flags, then the walk room
    EXPECT_EQ(state->ready_acknowledgement, std::nullopt);
    EXPECT_EQ(state->placed_position, (WindowPlacement{84, 42, 1.0}));
    EXPECT_EQ(state->applied_position, state->placed_position);
}

TEST_F(ComputePlacement, APlacementThatChangesNothingKeepsRevisionAndAcknowledgement) {
    const auto window = bare_overlay();
    // The first placement brings the model to its final values, which leaves nothing for the
    // second one to change.
    ASSERT_TRUE(apply_placement(handle(), window).ok());
    const std::uint64_t placed_revision = revision();
    engine()->lock()->ready_acknowledgement = ReadyAcknowledgement{"e", placed_revision};
    // A wrong value put in on purpose. It is overwritten below, so the window is still handled
    // when the plan brings nothing new to the model.
    engine()->lock()->applied_position = WindowPlacement{1, 2, 1.0};
    ASSERT_TRUE(apply_placement(handle(), window).ok());
    auto state = engine()->lock();
    EXPECT_EQ(state->model.revision, placed_revision);
    EXPECT_EQ(state->ready_acknowledgement, (ReadyAcknowledgement{"e", placed_revision}));
    EXPECT_EQ(state->applied_position, (WindowPlacement{1408, 496, 1.0}));
}

TEST_F(ComputePlacement, TheSavedMonitorIsFoundByNameElseTheWindowsOwnIsUsed) {
    backend().monitor_list = {make_monitor("DP-1", 0, 0, 1920, 1040),
                              make_monitor("HDMI-1", 1920, 0, 1280, 984)};
    const auto window = bare_overlay();
    write_position_file(R"({"monitor":"HDMI-1","x":100,"y":50})");
    ASSERT_TRUE(apply_placement(handle(), window).ok());
    // The saved numbers count from the named monitor's origin: 84 within it becomes 1920 + 84 on
    // the desktop.
    EXPECT_EQ(backend().window("mox-overlay")->position, (shell::PhysicalPosition{1920 + 84, 42}));

    write_position_file(R"({"monitor":"gone","x":100,"y":50})");
    // The window still stands on HDMI-1 from the first half. It is moved back to DP-1 so that its
    // own monitor gives a different answer.
    backend().window("mox-overlay")->position = {100, 100};
    ASSERT_TRUE(apply_placement(handle(), window).ok());
    // The saved anchor is kept even though its monitor is gone, and is applied to the window's own
    // monitor.
    EXPECT_EQ(backend().window("mox-overlay")->position, (shell::PhysicalPosition{84, 42}));
}

TEST_F(ComputePlacement, AnUnnamedSavedMonitorMatchesTheFirstUnnamedOne) {
    backend().monitor_list = {make_monitor("DP-1", 0, 0, 1920, 1040),
                              make_monitor("", 1920, 0, 1280, 984)};
    // A null name is a valid entry and pairs with a monitor without a name, not with the window's
    // own monitor.
    write_position_file(R"({"monitor":null,"x":100,"y":50})");
    ASSERT_TRUE(apply_placement(handle(), bare_overlay()).ok());
    EXPECT_EQ(backend().window("mox-overlay")->position, (shell::PhysicalPosition{1920 + 84, 42}));
}

TEST_F(ComputePlacement, TheResetFlagKeepsCentringUntilCleared) {
    const auto window = bare_overlay();
    write_position_file(R"({"monitor":"DP-1","x":100,"y":50})");
    // This call leaves the reset flag set in the engine, so the plain apply_placement after it
    // centres again.
    ASSERT_TRUE(compute_placement(handle(), window, true, true).ok());
    EXPECT_EQ(backend().window("mox-overlay")->position, (shell::PhysicalPosition{552, 86}));
    ASSERT_TRUE(apply_placement(handle(), window).ok());
    EXPECT_EQ(backend().window("mox-overlay")->position, (shell::PhysicalPosition{552, 86}));

    // Centring did not overwrite the position file, so clearing the flag brings back the saved
    // 100, 50.
    engine()->lock()->reset_placement = false;
    ASSERT_TRUE(apply_placement(handle(), window).ok());
    EXPECT_EQ(backend().window("mox-overlay")->position, (shell::PhysicalPosition{84, 42}));
}

TEST_F(ComputePlacement, WithoutAMonitorNothingChanges) {
    const auto window = bare_overlay();
    backend().monitor_list.clear();
    const Status placed = apply_placement(handle(), window);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "monitor unavailable");
    // The monitor is looked up before the model is touched, so a failure there leaves no trace.
    EXPECT_EQ(revision(), 0u);
    EXPECT_EQ(engine()->lock()->placed_position, std::nullopt);
}

TEST_F(ComputePlacement, AFailedWindowRequestKeepsTheOldPlacedPosition) {
    const auto window = bare_overlay();
    write_position_file(R"({"monitor":"DP-1","x":100,"y":50})");
    // A recognisable old value, to tell "kept" apart from "cleared" after the failure.
    engine()->lock()->placed_position = WindowPlacement{7, 7, 1.0};
    backend().window("mox-overlay")->fail_with = "size refused";
    const Status placed = apply_placement(handle(), window);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "size refused");
    auto state = engine()->lock();
    EXPECT_TRUE(state->model.layout_left); // recorded before the window was asked
    EXPECT_EQ(state->placed_position, (WindowPlacement{7, 7, 1.0}));
    // The walking room is recorded after the window has accepted the request, so it keeps its
    // starting value here.
    EXPECT_DOUBLE_EQ(state->model.walk_left, 0);
}

} // namespace
} // namespace merrowtalk::mox
