/*
 * Checks how the overlay's place is kept on disk: a window rectangle becomes an anchor in logical
 * pixels of its monitor, is written as one small JSON value, and is later read and turned back
 * into a window rectangle. The text form and the anchor arithmetic are tested first as plain
 * functions. The SavePosition tests then run the whole path against the fixture's backend and real
 * files in its data directory. There a save queries the window, replaces the file and places the
 * window again, while a load gives no position for content it cannot parse.
 */
#include "desktop_fixture.hpp"
#include "mox_overlay/placement.hpp"
#include "mox_overlay/position_file.hpp"
#include "support/uuid.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

namespace merrowtalk::mox {
namespace {

using fixtures::make_monitor;

TEST(PositionFileForm, WritesOneCompactObjectThatReadsBack) {
    EXPECT_EQ(write_position({std::nullopt, 1.5, 2.0}), R"({"monitor":null,"x":1.5,"y":2.0})");
    // The samples cover what a careless writer would lose: quotes and non-ASCII letters in the
    // monitor name, fractions such as 0.1, and 1e-7, which must come back as exactly the same
    // double.
    for (const Position& position :
         {Position{"DP-1", 1744.0, 852.0}, Position{"Дисплей-\"2\"", 0.1, 1e-7},
          Position{std::nullopt, 959.9, 519.9}}) {
        const std::string text = write_position(position);
        EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
        EXPECT_EQ(parse_position_file(text), position) << text;
    }
}

struct FileCase {
    const char* text;
    std::optional<Position> expected;
};

// The object form takes its keys in any order and may leave out the monitor, while the array form
// needs exactly monitor, x, y in that order. JSON whitespace around the value is fine, but a byte
// order mark, trailing text, an unknown key or a repeated key rejects the whole text. The repeated
// x matters because a plain JSON parse would quietly keep one of the two values.
class PositionFileText : public ::testing::TestWithParam<FileCase> {};

TEST_P(PositionFileText, AcceptsOnlyTheTwoFormsOfOneValue) {
    EXPECT_EQ(parse_position_file(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PositionFileText,
    ::testing::Values(
        FileCase{R"({"x":1,"y":2})", Position{std::nullopt, 1, 2}},
        FileCase{R"({"y":2.5,"monitor":"DP-1","x":-1})", Position{"DP-1", -1, 2.5}},
        FileCase{R"({"monitor":null,"x":1,"y":2})", Position{std::nullopt, 1, 2}},
        FileCase{" \t\r\n[\"DP-1\",1,2]\n ", Position{"DP-1", 1, 2}},
        FileCase{R"([null,1,2])", Position{std::nullopt, 1, 2}},
        FileCase{R"({"monitor":"DP-1","x":1,"y":2,"z":3})", std::nullopt},
        FileCase{R"({"x":"1","y":2})", std::nullopt}, FileCase{R"({"x":1})", std::nullopt},
        FileCase{R"({"x":1,"y":2,"x":3})", std::nullopt},
        FileCase{R"({"monitor":5,"x":1,"y":2})", std::nullopt},
        FileCase{R"({"x":1,"y":2} x)", std::nullopt}, FileCase{R"({"x":1,"y":2}{})", std::nullopt},
        FileCase{"\xEF\xBB\xBF{\"x\":1,\"y\":2}", std::nullopt},
        FileCase{R"(["DP-1",1])", std::nullopt}, FileCase{R"(["DP-1",1,2,3])", std::nullopt},
        FileCase{R"([1,"DP-1",2])", std::nullopt}, FileCase{"", std::nullopt},
        FileCase{"12", std::nullopt}));

struct AnchorCase {
    shell::PhysicalPosition outer;
    bool layout_left;
    bool layout_top;
    double x;
    double y;
};

// With the box at the right and bottom of the 496x520 window, the anchor is outer plus (336, 356):
// 1408 + 336 = 1744 and 496 + 356 = 852. With layout_left and layout_top it is outer plus (16, 8),
// so 84 becomes 100 and 42 becomes 50. The last two cases leave the monitor and are clamped, to 0
// on the near side and to 1776 and 884 on the far side, which keeps 144 by 156 pixels on a
// 1920x1040 monitor.
TEST(MascotAnchor, InvertsTheWindowOffsetAndKeepsTheBoxInside) {
    const shell::Monitor monitor = make_monitor("DP-1", 0, 0, 1920, 1040);
    const std::vector<AnchorCase> cases = {
        {{1408, 496}, false, false, 1744, 852},
        {{84, 42}, true, true, 100, 50},
        {{-300, -100}, true, true, 0, 0},
        {{1700, 900}, false, false, 1776, 884},
    };
    for (const auto& c : cases) {
        const Position anchor =
            mascot_anchor(monitor, c.outer, {496, 520}, c.layout_left, c.layout_top);
        EXPECT_EQ(anchor.monitor, std::optional<std::string>("DP-1"));
        EXPECT_DOUBLE_EQ(anchor.x, c.x) << c.outer.x;
        EXPECT_DOUBLE_EQ(anchor.y, c.y) << c.outer.y;
    }
}

TEST(MascotAnchor, WorksInLogicalPixelsOfTheMonitorOffset) {
    const shell::Monitor monitor = make_monitor("", -1920, 0, 3840, 2100, 2.0);
    // The monitor's origin is subtracted before dividing by the scale: (896 + 1920) / 2 = 1408,
    // and 1408 + 336 = 1744. Vertically 1012 / 2 = 506, and 506 + 356 = 862. Mixing the two steps
    // up would show here, since the origin is negative and the scale is not 1.
    const Position anchor = mascot_anchor(monitor, {-1920 + 2816, 1012}, {992, 1040}, false, false);
    EXPECT_EQ(anchor.monitor, std::nullopt);
    EXPECT_DOUBLE_EQ(anchor.x, 1744);
    EXPECT_DOUBLE_EQ(anchor.y, 862);
}

class SavePosition : public fixtures::DesktopApp {};

TEST_F(SavePosition, WritesTheFileAndPlacesTheWindowBackFromIt) {
    // With the directory gone, the save has to create it before it can write.
    std::filesystem::remove_all(app_.data_dir());
    const auto window = bare_overlay({1408, 496});
    ASSERT_TRUE(save_position(handle(), window).ok());

    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":1744.0,"y":852.0})");
    // The new content goes through a temporary file, and a successful save must not leave one
    // behind.
    for (const auto& entry : std::filesystem::directory_iterator(app_.data_dir())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    EXPECT_EQ(load_saved_position(handle()), (Position{"DP-1", 1744, 852}));
    const auto native = backend().window("mox-overlay");
    // Placing from the saved anchor has to undo the anchor arithmetic exactly, otherwise the
    // window would creep a little with each drag.
    EXPECT_EQ(native->position, (shell::PhysicalPosition{1408, 496}));
    EXPECT_EQ(native->size, (shell::PhysicalSize{496, 520}));
    EXPECT_DOUBLE_EQ(engine()->lock()->model.walk_left, 1408);
}

TEST_F(SavePosition, RequestsASyncAfterPlacing) {
    open("main");
    const auto window = bare_overlay({84, 42});
    {
        // The inner scope releases the engine lock before save_position runs. The flags put the
        // box at the left and top, so the anchor is (84 + 16, 42 + 8).
        auto state = engine()->lock();
        state->model.layout_left = true;
        state->model.layout_top = true;
    }
    // Counted after the model is changed by hand, so the growth below comes from the save alone.
    const auto before = states("main").size();
    ASSERT_TRUE(save_position(handle(), window).ok());
    EXPECT_EQ(load_saved_position(handle()), (Position{"DP-1", 100, 50}));
    // The walk room changed, so the sync the save requested had something to emit.
    EXPECT_GT(states("main").size(), before);
}

TEST_F(SavePosition, AMonitorWithoutANameIsSavedAsNull) {
    backend().monitor_list = {make_monitor("", 0, 0, 1920, 1040)};
    ASSERT_TRUE(save_position(handle(), bare_overlay({1408, 496})).ok());
    EXPECT_EQ(read_position_file(), R"({"monitor":null,"x":1744.0,"y":852.0})");
}

TEST_F(SavePosition, WindowQueryFailuresWriteNothing) {
    const auto window = bare_overlay();
    // Set after the window exists, so that the failure hits the queries made by the save. Its text
    // must reach the caller unchanged.
    backend().window("mox-overlay")->fail_with = "window gone";
    const Status saved = save_position(handle(), window);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "window gone");
    EXPECT_FALSE(std::filesystem::exists(position_file()));
}

TEST_F(SavePosition, AFailedReplaceLeavesTheOldEntryInPlace) {
    // A non-empty folder where the file belongs cannot be renamed over.
    std::filesystem::create_directories(position_file() / "keep");
    const Status saved = save_position(handle(), bare_overlay({1408, 496}));
    ASSERT_FALSE(saved.ok());
    EXPECT_FALSE(saved.error().empty());
    // A failed save must not clear the way by deleting what occupies the path.
    EXPECT_TRUE(std::filesystem::is_directory(position_file() / "keep"));
    EXPECT_EQ(load_saved_position(handle()), std::nullopt);
}

// A damaged file is kept beside, and the next drag writes a fresh one in its place.
TEST_F(SavePosition, ADamagedFileIsMovedAsideAndTheNextSaveWritesAFreshOne) {
    write_position_file(R"({"x":1,"y":2,"x":3})");
    EXPECT_EQ(load_saved_position(handle()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(position_file()));
    std::ifstream aside(app_.data_dir() / "mox-position.json.damaged", std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, R"({"x":1,"y":2,"x":3})");

    ::mkfifo(position_file().c_str(), 0600);
    // Opening a pipe for reading normally blocks until a writer appears, so the load has to look
    // at the file type first or this test would hang.
    EXPECT_EQ(load_saved_position(handle()), std::nullopt) << "a pipe is never read";
    // The first damaged copy already holds the plain name, so the next one gets a numbered suffix
    // and the earlier copy survives.
    EXPECT_EQ(std::filesystem::status(app_.data_dir() / "mox-position.json.damaged-1").type(),
              std::filesystem::file_type::fifo);

    ASSERT_TRUE(save_position(handle(), bare_overlay({1408, 496})).ok());
    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":1744.0,"y":852.0})");
}

TEST_F(SavePosition, StartRemovesWhatInterruptedSavesLeft) {
    // Two temporary names are cleaned up at start, one with a UUID in it and one fixed. The real
    // position file beside them must stay readable.
    const auto stale = app_.data_dir() / ("mox-position." + support::uuid_v4() + ".tmp");
    const auto legacy = app_.data_dir() / "mox-position.json.tmp";
    for (const auto& path : {stale, legacy}) {
        std::ofstream(path, std::ios::binary) << "{";
    }
    write_position_file(R"({"x":1,"y":2})");
    prepare_position_file(handle());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_EQ(load_saved_position(handle()), (Position{std::nullopt, 1, 2}));
}

TEST_F(SavePosition, LoadingAMissingOrBrokenFileGivesNone) {
    EXPECT_EQ(load_saved_position(handle()), std::nullopt);
    write_position_file(R"({"x":1,"y":2)");
    EXPECT_EQ(load_saved_position(handle()), std::nullopt);
    // Loading a broken file moves it aside, so this write creates the file anew. The surrounding
    // whitespace is legal JSON and does not count as damage.
    write_position_file(" {\"x\":1,\"y\":2}\n");
    EXPECT_EQ(load_saved_position(handle()), (Position{std::nullopt, 1, 2}));
}

} // namespace
} // namespace merrowtalk::mox
