/*
 * Follows writePrivateAtomic through a replacement: a temporary sibling is written and flushed,
 * renamed over the target, and then the folder is flushed. The tests look at the folder's names
 * and the target's content and mode, and FileSyncSpy lets them look during a flush or make one
 * fail. A failure up to the rename must leave the old target and no temporary file; a failed
 * folder flush after it only goes to a reporter. The umask, the current directory and that
 * reporter outlive a test, so tests that change them put them back.
 */
#include "common/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "tests/support/file_sync.h"
#include "tests/support/paths.h"

using namespace velor;
namespace fs = std::filesystem;

namespace {

// Permission bits of the path itself, not of a link's target. A failed lstat gives 0, which
// matches no mode expected here.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sorted, since directory_iterator promises no order. It also lists names that begin with a dot,
// so a leftover temporary file cannot go unseen.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Sets the umask for one scope. The destructor puts the old one back even when a failed ASSERT
// returns early, so the mask does not reach later tests.
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST(WritePrivateAtomic, WritesPrivatelyAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string data;
        int before;  // -1: no file before, else its mode
    } cases[] = {
        {"new file", "{\"a\":1}", -1},
        {"empty data", "", -1},
        {"binary data", std::string("\0\xff\n", 3), -1},
        {"over a file readable by all", "new", 0644},
        {"over a read-only file", "new", 0444},
    };
    for (const auto& tc : cases) {
        std::string path = dir / "target";
        // Every case uses the same path. On the first pass there is nothing to remove, which
        // fs::remove does not treat as an error.
        fs::remove(path);
        if (tc.before >= 0) {
            // Longer than the new data, so writing in place without truncating would leave a tail.
            // The 0444 case works because a rename needs write permission on the folder, not on
            // the file it replaces.
            test::writeFile(path, "old content that is longer");
            ::chmod(path.c_str(), static_cast<mode_t>(tc.before));
        }
        Status st = writePrivateAtomic(path, tc.data);
        ASSERT_TRUE(st) << tc.name << ": " << st.error().message;
        EXPECT_EQ(test::readFile(path), tc.data) << tc.name;
        EXPECT_EQ(modeOf(path), 0600u) << tc.name;
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target"}) << tc.name;
    }
}

TEST(WritePrivateAtomic, PrivateEvenUnderARestrictiveUmask) {
    test::TempDir dir;
    // This mask takes even the owner's write bit: a file created with 0600 would end up 0400, so
    // the mode has to be set apart from creation.
    Umask mask(0377);
    ASSERT_TRUE(writePrivateAtomic(dir / "f", "x"));
    EXPECT_EQ(modeOf(dir / "f"), 0600u);
}

TEST(WritePrivateAtomic, MissingDirectoryFailsAndLeavesNothing) {
    test::TempDir dir;
    Status st = writePrivateAtomic(dir / "absent/state.json", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, ENOENT);
    // The message starts with the failed step and the temporary path. Only the fixed part of the
    // name is compared, because the rest is generated.
    EXPECT_EQ(st.error().message.rfind("open " + (dir / "absent/.velor-state-"), 0), 0u) << st.error().message;
    EXPECT_NE(st.error().message.find(": no such file or directory"), std::string::npos) << st.error().message;
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(WritePrivateAtomic, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    test::TempDir dir;
    // A file cannot be renamed over a directory, so everything before the rename succeeds and the
    // cleanup after a late failure is what gets tested.
    fs::create_directory(dir / "target");
    test::writeFile(dir / "target/inside", "kept");
    Status st = writePrivateAtomic(dir / "target", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("rename " + (dir / ".velor-state-"), 0), 0u) << st.error().message;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(test::readFile(dir / "target/inside"), "kept");
}

TEST(WritePrivateAtomic, ReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    test::writeFile(dir / "elsewhere", "untouched");
    fs::create_symlink(dir / "elsewhere", dir / "state.json");
    // The rename replaces the directory entry, which is the link itself, so its target is never
    // opened for writing.
    ASSERT_TRUE(writePrivateAtomic(dir / "state.json", "new"));
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    EXPECT_EQ(test::readFile(dir / "state.json"), "new");
    EXPECT_EQ(test::readFile(dir / "elsewhere"), "untouched");
}

TEST(WritePrivateAtomic, PathWithoutDirectoryUsesTheCurrentOne) {
    test::TempDir dir;
    auto old = fs::current_path();
    fs::current_path(dir.path());
    Status st = writePrivateAtomic("plain.json", "x");
    // Restored before the ASSERT, so that a failure cannot leave later tests running in this
    // directory.
    fs::current_path(old);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(dir / "plain.json"), "x");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"plain.json"});
}

TEST(WritePrivateAtomic, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
    test::TempDir dir;
    const std::string path = dir / "state.json";
    test::writeFile(path, "old");
    struct Flush {
        bool folder;
        std::string target;  // what path held at the flush
        size_t names;        // entries of the folder at the flush
        bool operator==(const Flush&) const = default;
    };
    std::vector<Flush> seen;
    // The callback runs during each flush and records that moment. Two names mean the temporary
    // file still stands beside the target; one means the rename is done.
    test::FileSyncSpy spy(test::FileSyncSpy::Fail::none,
                          [&](bool folder) { seen.push_back({folder, test::readFile(path), namesIn(dir.path()).size()}); });
    ASSERT_TRUE(writePrivateAtomic(path, "new"));
    // The file is flushed while still the temporary sibling, the folder once the name leads to it.
    EXPECT_EQ(seen, (std::vector<Flush>{{false, "old", 2}, {true, "new", 1}}));
    EXPECT_EQ(test::readFile(path), "new");
}

TEST(WritePrivateAtomic, AFailingFlushKeepsTheOldFileAndReportsIt) {
    struct Case {
        const char* name;
        const char* before;  // null: no file before
    } cases[] = {
        {"over a file", "old content"},
        {"over an empty file", ""},
        {"no file before", nullptr},
    };
    for (const auto& tc : cases) {
        test::TempDir dir;
        const std::string path = dir / "route";
        // An empty old file is not the same as none: it must still be there, and still empty,
        // after the failure.
        if (tc.before) test::writeFile(path, tc.before);
        test::FileSyncSpy spy(test::FileSyncSpy::Fail::files);
        Status st = writePrivateAtomic(path, "new content");
        ASSERT_FALSE(st) << tc.name;
        EXPECT_EQ(st.error().code, EIO) << tc.name;
        const std::string& msg = st.error().message;
        EXPECT_EQ(msg.rfind("sync " + (dir / ".velor-state-"), 0), 0u) << tc.name << ": " << msg;
        EXPECT_TRUE(msg.ends_with(": input/output error")) << tc.name << ": " << msg;
        EXPECT_EQ(spy.folders(), 0) << tc.name << ": nothing was renamed, so nothing to flush";
        if (tc.before) {
            EXPECT_EQ(test::readFile(path), tc.before) << tc.name;
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"route"}) << tc.name;
        } else {
            EXPECT_TRUE(namesIn(dir.path()).empty()) << tc.name;
        }
    }
}

// The new file is in place once renamed: the write has succeeded, and the
// folder's failing flush goes to the reporter (to nobody while none is set).
TEST(WritePrivateAtomic, AFailingFolderFlushAfterTheReplacementIsReportedNotFailed) {
    test::TempDir dir;
    const std::string path = dir / "updates.json";
    test::writeFile(path, "old");
    test::FileSyncSpy spy(test::FileSyncSpy::Fail::folders);
    std::vector<Error> reported;
    // Setting a reporter returns the one before it, which is kept to be put back at the end. This
    // one refers to the local vector, so it must not stay set beyond the test.
    FolderSyncReport before = reportFolderSyncFailures([&](const Error& e) { reported.push_back(e); });
    Status st = writePrivateAtomic(path, "new");
    EXPECT_TRUE(st) << st.error().message;
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].code, EIO);
    EXPECT_EQ(reported[0].message, "sync " + dir.path() + ": input/output error");
    EXPECT_EQ(spy.files(), 1);
    EXPECT_EQ(test::readFile(path), "new");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"updates.json"});

    (void)reportFolderSyncFailures({});
    EXPECT_TRUE(writePrivateAtomic(path, "newer")) << "no reporter: still a success";
    EXPECT_EQ(test::readFile(path), "newer");
    // Still one: the second failure had nobody to go to.
    EXPECT_EQ(reported.size(), 1u);
    (void)reportFolderSyncFailures(std::move(before));
}

TEST(WritePrivateAtomic, ModeAndTemporaryNameAsAsked) {
    struct Case {
        const char* name;
        AtomicWrite how;
        unsigned mode;
        std::string prefix;
    } cases[] = {
        {"a state file", {}, 0600, ".velor-state-"},
        {"readable by all", {.mode = 0644}, 0644, ".velor-state-"},
        {"own temporary name", {.tempPrefix = ".center-route-"}, 0600, ".center-route-"},
    };
    // Creation under this mask would cut 0644 down to 0600, so the second case passes only if the
    // mode is set explicitly.
    Umask mask(0077);
    for (const auto& tc : cases) {
        test::TempDir dir;
        std::vector<std::string> during;
        // At the file flush f does not exist yet, so the only name in the folder is the temporary
        // one.
        test::FileSyncSpy spy(test::FileSyncSpy::Fail::none, [&](bool folder) {
            if (!folder) during = namesIn(dir.path());
        });
        ASSERT_TRUE(writePrivateAtomic(dir / "f", "x", tc.how)) << tc.name;
        EXPECT_EQ(modeOf(dir / "f"), tc.mode) << tc.name;
        ASSERT_EQ(during.size(), 1u) << tc.name;
        EXPECT_EQ(during[0].rfind(tc.prefix, 0), 0u) << tc.name << ": " << during[0];
        // Sixteen characters follow the prefix: the default one has 13, which makes 29 in all.
        EXPECT_EQ(during[0].size(), tc.prefix.size() + 16) << tc.name << ": " << during[0];
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"}) << tc.name;
    }
}

TEST(WritePrivateAtomic, AHardLinkKeepsTheOldContent) {
    test::TempDir dir;
    test::writeFile(dir / "state.json", "old");
    // Both names now lead to one file. Writing in place would change both, while the rename moves
    // state.json to a new file and drops the old one's link count from 2 to 1.
    fs::create_hard_link(dir / "state.json", dir / "other");
    ASSERT_TRUE(writePrivateAtomic(dir / "state.json", "new"));
    EXPECT_EQ(test::readFile(dir / "state.json"), "new");
    EXPECT_EQ(test::readFile(dir / "other"), "old");
    EXPECT_EQ(fs::hard_link_count(dir / "other"), 1u);
}
