#include "harness.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace merrowtalk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

// The files that the program keeps in its data folder, each with what an earlier run left.
struct Stored {
    const char* name;
    const char* content;
};
const Stored stored_files[] = {
    {".window-state.json", R"({"main":{"x":40,"y":30,"width":900,"height":600,"maximized":false,)"
                           R"("visible":true,"decorated":true,"fullscreen":false}})"},
    {".cookies", "# Netscape HTTP Cookie File\n"
                 "updates.example.org\tFALSE\t/\tTRUE\t4102444800\ttoken\tabc\n"},
    {"desktop-update-state.json", R"({"autoCheck":false})"},
    {"mox-position.json", R"({"monitor":null,"x":10,"y":20})"},
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

enum class Kind { pipe, folder, link_outside, huge_sparse, garbage };

const char* name_of(Kind kind) {
    switch (kind) {
    case Kind::pipe:
        return "pipe";
    case Kind::folder:
        return "folder";
    case Kind::link_outside:
        return "link_outside";
    case Kind::huge_sparse:
        return "huge_sparse";
    case Kind::garbage:
        return "garbage";
    }
    return "";
}

const std::string garbage("\x00\xff\x01{\"garbage", 11);

// The program in a bare X session (no session bus) with its data under `home`; the X display of
// the run is what the shell wrapper prints first.
class BareRun {
public:
    // `as_nobody`: the program runs as the user "nobody", who owns `home`.
    BareRun(const std::string& home, bool as_nobody)
        : run_(under_xvfb({"sh", "-c", as_nobody ? as_nobody_script : plain_script, "sh",
                           MERROWTALK_BINARY, home}),
               {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus", "XDG_DATA_HOME=" + home,
                "XDG_RUNTIME_DIR=" + home, "XDG_CACHE_HOME=" + home + "/cache",
                "XDG_CONFIG_HOME=" + home + "/config", "HOME=" + home, "NO_AT_BRIDGE=1"}) {
        auto line = run_.wait_for("DISPLAY=");
        started_ = std::chrono::steady_clock::now();
        if (line) {
            auto space = line->find(' ');
            display_ = {line->substr(0, space), line->substr(space + 1)};
        }
    }

    ProgramRun& run() { return run_; }
    bool has_display() const { return display_.size() == 2; }
    std::chrono::steady_clock::time_point started() const { return started_; }

    // Closes the chat window, which ends the program (there is no tray); answers its exit code.
    std::optional<int> close() {
        ProgramRun closer({X_CLOSE_WINDOW, "Merrowtalk"}, display_);
        (void)closer.wait_exit();
        return run_.wait_exit();
    }

private:
    static constexpr const char* plain_script =
        "echo DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; exec \"$1\"";
    // The X server's key goes where that user can read it.
    static constexpr const char* as_nobody_script =
        "cp \"$XAUTHORITY\" \"$2/xauth\" && chown 65534:65534 \"$2/xauth\" || exit 9; "
        "echo DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; "
        "XAUTHORITY=\"$2/xauth\" exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\"";

    ProgramRun run_;
    std::vector<std::string> display_;
    std::chrono::steady_clock::time_point started_;
};

class DamagedStoredFile : public ::testing::TestWithParam<Kind> {};

// Whatever stands in place of a stored file, the program starts at once, moves it aside as it
// is, and leaves everything else of the user's alone.
TEST_P(DamagedStoredFile, IsMovedAsideAndTheProgramStartsWithoutIt) {
    const Kind kind = GetParam();
    TempDir home("stored");
    ASSERT_FALSE(home.path.empty());
    const fs::path data = fs::path(home.path) / "org.merrowtalk.desktop";
    fs::create_directories(data);
    const fs::path outside = fs::path(home.path) / "outside.json";
    write_text(outside, "the user's own file");
    write_text(data / "notes.txt", "the user's notes");
    write_text(data / ".cookies.damaged", "an earlier copy");
    for (const auto& file : stored_files) {
        const fs::path path = data / file.name;
        switch (kind) {
        case Kind::pipe:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::folder:
            fs::create_directory(path);
            write_text(path / "inside", file.content);
            break;
        case Kind::link_outside:
            fs::create_symlink(outside, path);
            break;
        case Kind::huge_sparse: {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
            ::close(fd);
            break;
        }
        case Kind::garbage:
            write_text(path, garbage);
            break;
        }
    }

    BareRun bare(home.path, false);
    ASSERT_TRUE(bare.has_display());
    auto aside_of = [&](const Stored& file) {
        // The earlier copy of the cookies keeps its name.
        return data / (std::string(file.name) +
                       (std::string(file.name) == ".cookies" ? ".damaged-1" : ".damaged"));
    };
    for (const auto& file : stored_files) {
        auto line = bare.run().wait_for("moved aside to " + aside_of(file).string(), 5s);
        ASSERT_TRUE(line) << file.name << " was not moved aside:" << bare.run().transcript(30);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - bare.started(), 5s) << "the start was held up";
    ASSERT_TRUE(bare.run().wait_for("[stand-in] Связь с программой есть."))
        << "the chat page did not load:" << bare.run().transcript(30);
    EXPECT_EQ(bare.close(), 0);

    for (const auto& file : stored_files) {
        const fs::path aside = aside_of(file);
        const auto type = fs::symlink_status(aside).type();
        switch (kind) {
        case Kind::pipe:
            EXPECT_EQ(type, fs::file_type::fifo) << file.name;
            break;
        case Kind::folder:
            EXPECT_EQ(read_text(aside / "inside"), file.content) << file.name;
            break;
        case Kind::link_outside:
            EXPECT_EQ(type, fs::file_type::symlink) << file.name;
            EXPECT_EQ(fs::read_symlink(aside), outside) << file.name;
            break;
        case Kind::huge_sparse:
            EXPECT_EQ(fs::file_size(aside), std::uintmax_t{1} << 30) << file.name;
            break;
        case Kind::garbage:
            EXPECT_EQ(read_text(aside), garbage) << file.name;
            break;
        }
        // What the program wrote since is a file of its own.
        const auto now = fs::symlink_status(data / file.name).type();
        EXPECT_TRUE(now == fs::file_type::not_found || now == fs::file_type::regular) << file.name;
    }
    EXPECT_EQ(read_text(outside), "the user's own file");
    EXPECT_EQ(read_text(data / "notes.txt"), "the user's notes");
    EXPECT_EQ(read_text(data / ".cookies.damaged"), "an earlier copy");
    // The settings start again from the defaults, written in place of the damaged ones.
    EXPECT_NE(read_text(data / "desktop-update-state.json").find("\"autoCheck\": true"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedStoredFile,
                         ::testing::Values(Kind::pipe, Kind::folder, Kind::link_outside,
                                           Kind::huge_sparse, Kind::garbage),
                         [](const auto& kind) { return std::string(name_of(kind.param)); });

// Files the user's program may not read (mode 000) are neither read nor written: the program
// runs without them, says so once for each, and leaves them as they were. Root reads every file,
// so the program runs as another user.
TEST(UnreadableStoredFiles, AreLeftAsTheyAreAndTheProgramStartsWithoutThem) {
    TempDir home("unreadable");
    ASSERT_FALSE(home.path.empty());
    const fs::path data = fs::path(home.path) / "org.merrowtalk.desktop";
    fs::create_directories(data);
    for (const auto& file : stored_files) {
        write_text(data / file.name, file.content);
        ASSERT_EQ(::chown((data / file.name).c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod((data / file.name).c_str(), 0), 0);
    }
    for (const fs::path& folder : {fs::path(home.path), data}) {
        ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }

    BareRun bare(home.path, true);
    ASSERT_TRUE(bare.has_display()) << bare.run().transcript(10);
    for (const auto& file : stored_files) {
        auto line = bare.run().wait_for("(" + (data / file.name).string() + ") cannot be read", 5s);
        ASSERT_TRUE(line) << file.name << ":" << bare.run().transcript(30);
        EXPECT_NE(line->find("left as it is"), std::string::npos) << *line;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - bare.started(), 5s) << "the start was held up";
    ASSERT_TRUE(bare.run().wait_for("[stand-in] Связь с программой есть."))
        << "the chat page did not load:" << bare.run().transcript(30);
    EXPECT_EQ(bare.close(), 0);

    for (const auto& file : stored_files) {
        const fs::path path = data / file.name;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << file.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << file.name;
        EXPECT_EQ(info.st_mode & 07777, 0u) << file.name;
        EXPECT_EQ(read_text(path), file.content) << file.name << " was written over";
        EXPECT_FALSE(fs::exists(data / (std::string(file.name) + ".damaged"))) << file.name;
    }
    // Each said once, and never again when the program wrote its state at the end.
    std::size_t said = 0;
    for (const auto& line : bare.run().lines()) {
        said += line.find("cannot be read") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(said, std::size(stored_files)) << bare.run().transcript(40);
}

} // namespace
} // namespace merrowtalk::testing
