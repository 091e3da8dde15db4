#include "plugins/window_state.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace merrowtalk::plugins {
namespace {

using testing::TempDir;
using testing::TestApp;

using testing::read_text_file;
using testing::write_text_file;

shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    shell::Monitor m;
    m.position = {x, y};
    m.size = {w, h};
    m.work_area_position = {x, y + 40};
    m.work_area_size = {w, h - 40};
    return m;
}

TEST(WindowStateFile, ReadsWhatItWrites) {
    SavedWindows windows;
    windows["main"] = {{-20, 30}, {1000, 700}, true, false, true, false};
    windows["second"] = {{1920, 0}, {400, 300}, false, true, false, true};
    auto read = parse_window_states(format_window_states(windows));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value(), windows);
}

TEST(WindowStateFile, DamagedTextsAreErrors) {
    const std::string entry =
        R"("x":1,"y":2,"width":3,"height":4,"maximized":false,"visible":true,"decorated":true)";
    std::string twice = R"({"main":{)";
    twice.append(entry).append(R"(,"fullscreen":false},"main":{)").append(entry);
    twice.append(R"(,"fullscreen":false}})");
    for (const std::string& text : {
             std::string(""),
             std::string("{"),
             std::string("[]"),
             std::string(R"({"main":1})"),
             R"({"main":{)" + entry + "}}", // no fullscreen
             R"({"main":{)" + entry + R"(,"fullscreen":"no"}})",
             std::string(
                 R"({"main":{"x":1,"y":2,"width":0,"height":4,"maximized":false,"visible":true,)"
                 R"("decorated":true,"fullscreen":false}})"),
             std::string(R"({"main":{"x":1e12,"y":2,"width":3,"height":4,"maximized":false,)"
                         R"("visible":true,"decorated":true,"fullscreen":false}})"),
             std::string(R"({"main":{"x":1.5,"y":2,"width":3,"height":4,"maximized":false,)"
                         R"("visible":true,"decorated":true,"fullscreen":false}})"),
             twice,
         }) {
        EXPECT_FALSE(parse_window_states(text)) << text;
    }
}

TEST(WindowStatePlacement, AWindowStaysWhereAMonitorShowsItsTopEdgeElseComesBackToThePrimary) {
    const std::vector<shell::Monitor> monitors = {monitor(0, 0, 1920, 1080),
                                                  monitor(1920, 0, 1280, 1024)};
    const auto& primary = monitors.front();
    struct Case {
        const char* what;
        SavedWindow saved;
        shell::PhysicalPosition position;
        shell::PhysicalSize size;
    };
    const Case cases[] = {
        {"on the primary", {{100, 100}, {800, 600}}, {100, 100}, {800, 600}},
        {"on the second monitor", {{2000, 200}, {800, 600}}, {2000, 200}, {800, 600}},
        {"half off the right edge", {{1800, 100}, {800, 600}}, {1800, 100}, {800, 600}},
        {"on a monitor that is gone", {{5000, 5000}, {800, 600}}, {560, 260}, {800, 600}},
        {"left of every monitor", {{-900, 100}, {800, 600}}, {560, 260}, {800, 600}},
        {"title bar above the screen", {{100, -300}, {800, 600}}, {560, 260}, {800, 600}},
        {"larger than the work area", {{-5000, 0}, {4000, 3000}}, {0, 40}, {1920, 1040}},
    };
    for (const auto& c : cases) {
        auto placed = place_saved_window(c.saved, monitors, primary);
        EXPECT_EQ(placed.position, c.position) << c.what;
        EXPECT_EQ(placed.size, c.size) << c.what;
    }
    auto unplaced = place_saved_window({{5000, 5000}, {800, 600}}, {}, std::nullopt);
    EXPECT_EQ(unplaced.position, (shell::PhysicalPosition{5000, 5000}));
}

// One run of the program's window handling: the store with the overlay denied, in `folder`.
class ProgramRun {
public:
    explicit ProgramRun(const std::filesystem::path& folder)
        : app(testing::make_test_context(), builder(), folder) {}

    static shell::Builder builder() {
        shell::Builder b;
        b.plugin(std::make_unique<WindowStatePlugin>(std::vector<std::string>{"mox-overlay"}));
        return b;
    }

    std::shared_ptr<testing::HeadlessWindow> open(const std::string& label, bool visible = true) {
        auto made = app.handle().create_window(shell::WindowAttributes{
            .label = label, .url = "http://localhost:44548/", .visible = visible});
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return app.backend().window(label);
    }

    // The user moves and resizes the window.
    static void place(testing::HeadlessWindow& window, shell::PhysicalPosition position,
                      shell::PhysicalSize size) {
        window.position = position;
        window.size = size;
        shell::WindowEvent moved;
        moved.kind = shell::WindowEventKind::moved;
        moved.position = position;
        window.raise(moved);
        shell::WindowEvent resized;
        resized.kind = shell::WindowEventKind::resized;
        resized.size = size;
        window.raise(resized);
    }

    std::filesystem::path file() const { return app.data_dir() / ".window-state.json"; }

    TestApp app;
};

TEST(WindowStateStore, MainComesBackWithItsSizePlaceAndStateAndTheOverlayIsNeverSaved) {
    TempDir folder;
    {
        ProgramRun first(folder.path());
        auto main = first.open("main");
        auto overlay = first.open("mox-overlay");
        ProgramRun::place(*main, {200, 150}, {1000, 700});
        ProgramRun::place(*overlay, {1500, 800}, {496, 520});
        main->decorated = false;
        // Maximized, it keeps the size it goes back to.
        main->maximized = true;
        ProgramRun::place(*main, {0, 40}, {1920, 1040});
        ASSERT_TRUE(main->user_close());

        auto saved = parse_window_states(read_text_file(first.file()));
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_EQ(saved->size(), 1u) << read_text_file(first.file());
        const SavedWindow& record = saved->at("main");
        EXPECT_EQ(record.position, (shell::PhysicalPosition{200, 150}));
        EXPECT_EQ(record.size, (shell::PhysicalSize{1000, 700}));
        EXPECT_TRUE(record.maximized);
        EXPECT_FALSE(record.decorated);
        EXPECT_TRUE(record.visible);
        EXPECT_FALSE(record.fullscreen);
    }
    ProgramRun second(folder.path());
    auto main = second.open("main");
    auto overlay = second.open("mox-overlay");
    ASSERT_TRUE(main->attributes.position && main->attributes.inner_size);
    EXPECT_EQ(main->position, (shell::PhysicalPosition{200, 150}));
    EXPECT_EQ(main->size, (shell::PhysicalSize{1000, 700}));
    EXPECT_TRUE(main->maximized);
    EXPECT_FALSE(main->decorated);
    EXPECT_FALSE(overlay->attributes.position.has_value());
    EXPECT_FALSE(overlay->attributes.inner_size.has_value());
}

TEST(WindowStateStore, AnOffScreenWindowComesBackOnThePrimaryMonitor) {
    TempDir folder;
    write_text_file(folder.path() / ".window-state.json",
                    R"({"main":{"x":6000,"y":3000,"width":800,"height":600,"maximized":false,)"
                    R"("visible":true,"decorated":true,"fullscreen":false}})");
    ProgramRun run(folder.path());
    auto main = run.open("main");
    // The headless monitor: 1920 × 1080 at the origin, its work area 1920 × 1040.
    EXPECT_EQ(main->position, (shell::PhysicalPosition{560, 220}));
    EXPECT_EQ(main->size, (shell::PhysicalSize{800, 600}));
}

TEST(WindowStateStore, AWindowIsNeverRestoredHidden) {
    TempDir folder;
    write_text_file(folder.path() / ".window-state.json",
                    R"({"main":{"x":10,"y":10,"width":800,"height":600,"maximized":false,)"
                    R"("visible":false,"decorated":true,"fullscreen":false},)"
                    R"("second":{"x":10,"y":10,"width":300,"height":200,"maximized":false,)"
                    R"("visible":true,"decorated":true,"fullscreen":false}})");
    ProgramRun run(folder.path());
    EXPECT_TRUE(run.open("main")->visible);
    // One that was shown comes back shown even when created hidden.
    EXPECT_TRUE(run.open("second", false)->visible);
}

TEST(WindowStateStore, ADamagedFileMeansDefaultsAndIsKeptAside) {
    TempDir folder;
    const auto file = folder.path() / ".window-state.json";
    write_text_file(file, R"({"main": {"x": 10)");
    {
        ProgramRun run(folder.path());
        auto main = run.open("main");
        EXPECT_FALSE(main->attributes.position.has_value());
        EXPECT_EQ(read_text_file(folder.path() / ".window-state.json.damaged"),
                  R"({"main": {"x": 10)");
        EXPECT_FALSE(std::filesystem::exists(file));
        ProgramRun::place(*main, {50, 60}, {700, 500});
        ASSERT_TRUE(main->user_close());
    }
    auto saved = parse_window_states(read_text_file(file));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->at("main").position, (shell::PhysicalPosition{50, 60}));

    // A second damage keeps the first copy.
    write_text_file(file, "[]");
    ProgramRun again(folder.path());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / ".window-state.json.damaged"));
    EXPECT_EQ(read_text_file(folder.path() / ".window-state.json.damaged-1"), "[]");
}

// A pipe where the file belongs would block the start for good; a link would read another file.
TEST(WindowStateStore, WhatIsNoRegularFileIsMovedAsideAndAFreshFileWritten) {
    for (const char* kind : {"pipe", "link"}) {
        TempDir folder;
        const auto file = folder.path() / ".window-state.json";
        const auto outside = folder.path() / "outside.json";
        write_text_file(outside,
                        R"({"main":{"x":1,"y":2,"width":300,"height":200,"maximized":false,)"
                        R"("visible":true,"decorated":true,"fullscreen":false}})");
        const std::string before = read_text_file(outside);
        if (std::string(kind) == "pipe") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink(outside, file);
        }
        {
            ProgramRun run(folder.path());
            auto main = run.open("main");
            EXPECT_FALSE(main->attributes.position.has_value()) << kind;
            ProgramRun::place(*main, {50, 60}, {700, 500});
            ASSERT_TRUE(main->user_close());
        }
        const auto aside =
            std::filesystem::symlink_status(folder.path() / ".window-state.json.damaged");
        EXPECT_EQ(aside.type(), std::string(kind) == "pipe" ? std::filesystem::file_type::fifo
                                                            : std::filesystem::file_type::symlink)
            << kind;
        EXPECT_EQ(read_text_file(outside), before) << kind;
        auto saved = parse_window_states(read_text_file(file));
        ASSERT_TRUE(saved) << kind << ": " << saved.error();
        EXPECT_EQ(saved->at("main").position, (shell::PhysicalPosition{50, 60}));
    }
}

TEST(WindowStateStore, StartRemovesWhatInterruptedWritesLeft) {
    TempDir folder;
    const auto legacy = folder.path() / ".window-state.json.tmp";
    write_text_file(legacy, "{");
    { ProgramRun run(folder.path()); }
    EXPECT_FALSE(std::filesystem::exists(legacy));
}

TEST(WindowStateStore, ExitSavesWhatTheWindowsAreThen) {
    TempDir folder;
    ProgramRun run(folder.path());
    auto main = run.open("main");
    ProgramRun::place(*main, {300, 200}, {900, 650});
    // Hidden to the tray, then the program quits.
    main->visible = false;
    auto& backend = run.app.backend();
    backend.post([&] { run.app.handle().exit(0); });
    EXPECT_EQ(run.app.app().run([](const shell::AppHandle&, const shell::RunEvent&) {}), 0);

    auto saved = parse_window_states(read_text_file(run.file()));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(saved->at("main").visible);
    EXPECT_EQ(saved->at("main").position, (shell::PhysicalPosition{300, 200}));
}

TEST(WindowStateStore, NothingIsWrittenWhenNothingChanged) {
    TempDir folder;
    { ProgramRun run(folder.path()); }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / ".window-state.json"));
}

} // namespace
} // namespace merrowtalk::plugins
