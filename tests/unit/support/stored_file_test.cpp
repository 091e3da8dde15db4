/*
 * Checks how stored files are read, set aside when damaged, replaced and cleaned up, using real
 * files in a temporary folder for each case. Reading only reports a status; loading also asks a
 * caller's function whether the content is acceptable and renames what is damaged or refused. A
 * file that cannot be read at all is treated differently: it stays in place and blocks
 * replacement. The last tests cover the writing side and the temporaries that it can leave.
 */
#include "support/atomic_file.hpp"
#include "support/stored_file.hpp"
#include "support/test_app.hpp"
#include "support/uuid.hpp"

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace merrowtalk::support {
namespace {

using testing::TempDir;

using testing::read_text_file;
using testing::write_text_file;

// The content check handed to load_stored_file. It takes "ok" alone, so a test chooses refusal by
// writing any other text.
Result<std::string> accept_ok(std::string_view text) {
    if (text != "ok") {
        return make_error("not ok");
    }
    return std::string(text);
}

// The kinds of thing that can stand where a stored file belongs.
enum class Kind { pipe, folder, link_outside, huge_sparse, socket, garbage };

// Puts `kind` at `path`; `outside` is a file elsewhere that a link may point to.
void make_kind(Kind kind, const std::filesystem::path& path, const std::filesystem::path& outside) {
    // A failed ASSERT returns from this function only; the calling test carries on.
    switch (kind) {
    case Kind::pipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::folder:
        std::filesystem::create_directory(path);
        // The file inside shows later that the folder was moved with its contents.
        write_text_file(path / "inside", "kept");
        break;
    case Kind::link_outside:
        // The target holds content that accept_ok would take, so a reader that followed the link
        // would succeed and the test would notice.
        write_text_file(outside, "ok");
        std::filesystem::create_symlink(outside, path);
        break;
    case Kind::huge_sparse: {
        // O_EXCL makes the open fail if something already stands at the path.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Setting the length without writing data gives a file of 2^30 bytes that takes almost no
        // disk space where sparse files are supported.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
        break;
    }
    case Kind::socket: {
        // Binding creates the socket's entry in the folder, and closing the descriptor does not
        // remove it, so the entry is still there for the reader.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because strcpy below also writes the closing NUL.
        ASSERT_LT(path.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        break;
    }
    case Kind::garbage:
        // The length is given because the text starts with a NUL, which would otherwise end it at
        // once. The ten bytes are the NUL, 0xff, the brace and the seven letters.
        write_text_file(path, std::string("\x00\xff{garbage", 10));
        break;
    }
}

struct KindCase {
    Kind kind;
    const char* name;
    // False for garbage: it is a small regular file, so read_stored_file returns its bytes and
    // only accept_ok turns it down during the load.
    bool damaged_on_reading; // else the content is refused
};

constexpr KindCase kinds[] = {
    {Kind::pipe, "a pipe", true},
    {Kind::folder, "a folder", true},
    {Kind::link_outside, "a link to a file outside", true},
    {Kind::huge_sparse, "a 1 GB sparse file", true},
    {Kind::socket, "a socket", true},
    {Kind::garbage, "garbage", false},
};

TEST(StoredFile, ReadsARegularFileWholeAndTellsAMissingOne) {
    TempDir folder;
    const auto file = folder.path() / "state.json";
    EXPECT_EQ(read_stored_file(file, 100).status, StoredFileStatus::missing);
    write_text_file(file, "ok");
    StoredFileRead read = read_stored_file(file, 100);
    EXPECT_EQ(read.status, StoredFileStatus::read);
    EXPECT_EQ(read.bytes, "ok");
    // The file has two bytes and the limit is one, so size alone makes it damaged.
    EXPECT_EQ(read_stored_file(file, 1).status, StoredFileStatus::damaged);
}

// Nothing but a regular file of a sane size is read: a pipe would block the reader for good, a
// link would read someone else's file, a huge file would fill the memory.
TEST(StoredFile, AnythingButARegularFileOfASaneSizeIsMovedAsideAsItIs) {
    for (const auto& c : kinds) {
        TempDir folder;
        const auto file = folder.path() / "state.json";
        const auto outside = folder.path() / "outside.json";
        make_kind(c.kind, file, outside);
        // Compares two truth values: the plain read must report damage for exactly the kinds
        // marked so. The load that follows must fail for all of them.
        EXPECT_EQ(read_stored_file(file, 1024).status == StoredFileStatus::damaged,
                  c.damaged_on_reading)
            << c.name;

        auto loaded = load_stored_file(file, 1024, LogTopic::shell, "the test state", &accept_ok);
        EXPECT_FALSE(loaded) << c.name;
        // symlink_status looks at the entry itself. A check that follows links would look at the
        // target instead of the link.
        EXPECT_EQ(std::filesystem::symlink_status(file).type(),
                  std::filesystem::file_type::not_found)
            << c.name << ": still in place";
        const auto aside = folder.path() / "state.json.damaged";
        const auto type = std::filesystem::symlink_status(aside).type();
        switch (c.kind) {
        case Kind::pipe:
            EXPECT_EQ(type, std::filesystem::file_type::fifo);
            break;
        case Kind::folder:
            EXPECT_EQ(read_text_file(aside / "inside"), "kept");
            break;
        case Kind::link_outside:
            EXPECT_EQ(type, std::filesystem::file_type::symlink);
            // The link must be renamed as a link, with the same target, and the file it points to
            // must keep its content.
            EXPECT_EQ(std::filesystem::read_symlink(aside), outside);
            EXPECT_EQ(read_text_file(outside), "ok") << "the link's target was touched";
            break;
        case Kind::huge_sparse:
            // The full length shows that the file was moved and not cut down to the limit.
            EXPECT_EQ(std::filesystem::file_size(aside), std::uintmax_t{1} << 30);
            break;
        case Kind::socket:
            EXPECT_EQ(type, std::filesystem::file_type::socket);
            break;
        case Kind::garbage:
            EXPECT_EQ(read_text_file(aside), std::string("\x00\xff{garbage", 10));
            break;
        }
        // Once the damaged thing has been moved away, nothing is left at the path that needs
        // protecting.
        EXPECT_FALSE(keeps_unreadable(file)) << c.name << ": a new file may be written";
    }
}

TEST(StoredFile, EarlierCopiesAreNeverReplaced) {
    TempDir folder;
    const auto file = folder.path() / ".cookies";
    write_text_file(folder.path() / ".cookies.damaged", "first");
    write_text_file(folder.path() / ".cookies.damaged-1", "second");
    // Two names are taken beforehand, so the numbering has to go on from there: "third" lands in
    // .damaged-2 and "fourth" in .damaged-3. Each load empties the original path, and the next
    // round writes it anew.
    for (const char* text : {"third", "fourth"}) {
        write_text_file(file, text);
        EXPECT_FALSE(load_stored_file(file, 1024, LogTopic::http, "the test jar", &accept_ok));
    }
    EXPECT_EQ(read_text_file(folder.path() / ".cookies.damaged"), "first");
    EXPECT_EQ(read_text_file(folder.path() / ".cookies.damaged-1"), "second");
    EXPECT_EQ(read_text_file(folder.path() / ".cookies.damaged-2"), "third");
    EXPECT_EQ(read_text_file(folder.path() / ".cookies.damaged-3"), "fourth");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Root reads every file, so the reader runs as another user in a child process of its own.
TEST(StoredFile, AFileThatCannotBeReadIsLeftAsItIsAndNeverWrittenOver) {
    TempDir folder;
    // The other user must be able to pass through the folder; otherwise the lookup itself would
    // fail and the file's own mode would not be what is tested.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    const auto file = folder.path() / "desktop-update-state.json";
    write_text_file(file, "the user's settings");
    // With mode 0 even the owner is refused, so the test also works when it is not run as root.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const uid_t nobody = 65534;

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit on every path, so no destructor or exit handler copied from the
    // test process runs in it. Each failed step has its own code from 10 to 14, which the parent's
    // comparison then prints.
    if (child == 0) {
        // The groups are dropped before the user id, because after giving up root the process may
        // no longer change them.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
             ::setresuid(nobody, nobody, nobody) != 0)) {
            ::_exit(10);
        }
        if (read_stored_file(file, 1024).status != StoredFileStatus::unreadable) {
            ::_exit(11);
        }
        if (load_stored_file(file, 1024, LogTopic::updates, "the test settings", &accept_ok)) {
            ::_exit(12);
        }
        if (!keeps_unreadable(file)) {
            ::_exit(13);
        }
        // Replacing must fail while the unreadable file stands there, or the defaults would take
        // the place of the user's settings.
        if (replace_file(file, "defaults", Durability::flushed).ok()) {
            ::_exit(14);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask covers all permission bits and the special ones, so the mode must still be exactly
    // 0.
    EXPECT_EQ(info.st_mode & 07777, 0u);
    EXPECT_EQ(read_text_file(file), "the user's settings");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "desktop-update-state.json.damaged"));
}

TEST(AtomicFile, WritesWholeThroughAPrivateTemporaryAndLeavesNothingElse) {
    TempDir folder;
    const auto file = folder.path() / "mox-position.json";
    write_text_file(file, "old");
    // Both durability settings are used on an existing file, so each call has to replace content
    // and not just create it.
    ASSERT_TRUE(replace_file(file, "new", Durability::closed).ok());
    ASSERT_TRUE(replace_file(file, "newer", Durability::flushed).ok());
    EXPECT_EQ(read_text_file(file), "newer");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The result is readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Listing the whole folder shows that neither write left a temporary behind, whatever its
    // name.
    EXPECT_EQ(names, std::vector<std::string>{"mox-position.json"});
}

TEST(AtomicFile, RemovesOnlyTheTemporariesThatItsWritesLeft) {
    TempDir folder;
    const auto file = folder.path() / ".window-state.json";
    const std::string id = uuid_v4();
    // Two forms count as temporaries of .window-state.json: the name without .json, followed by a
    // UUID and .tmp, and the full name followed by .tmp.
    const std::vector<std::string> stale = {".window-state." + id + ".tmp",
                                            ".window-state." + uuid_v4() + ".tmp",
                                            ".window-state.json.tmp"};
    // Each name misses the pattern in one way: it is the file itself, has no valid UUID, carries
    // text after .tmp, belongs to another file or is unrelated.
    const std::vector<std::string> kept = {".window-state.json", ".window-state.not-a-uuid.tmp",
                                           ".window-state." + id + ".tmp.bak",
                                           "mox-position." + uuid_v4() + ".tmp", "notes.txt"};
    for (const auto& name : stale) {
        write_text_file(folder.path() / name, "stale");
    }
    for (const auto& name : kept) {
        write_text_file(folder.path() / name, "kept");
    }
    // A folder of that name is not a writer's file.
    const std::string folder_name = ".window-state." + uuid_v4() + ".tmp";
    std::filesystem::create_directory(folder.path() / folder_name);

    remove_stale_temporaries(file);
    for (const auto& name : stale) {
        EXPECT_FALSE(std::filesystem::exists(folder.path() / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(read_text_file(folder.path() / name), "kept") << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / folder_name));
}

} // namespace
} // namespace merrowtalk::support
