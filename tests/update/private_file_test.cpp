/*
 * Checks how a small private file is replaced on disk and how account bindings are formed from a
 * token and a serial. The write tests work in a temporary folder and look at the content, the mode
 * and the names left behind, since the data goes to a temporary file beside the target and is then
 * renamed over it. The binding tests compare exact text, because a binding is only useful if the
 * same input gives the same string each time.
 */
#include "helper/update/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "tests/support/paths.h"

using namespace velor;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link is reported itself and not its target. The mask keeps the setuid, setgid
// and sticky bits, so 0600 also means none of them is set; 0 means the path couldn't be read.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Directory order is unspecified, hence the sort. Hidden names are included, so a leftover
// temporary file shows up.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The mask belongs to the whole process. Restoring it in the destructor also covers an ASSERT that
// leaves the test early.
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
        // The same path serves each row, so the file of the previous row has to go first.
        fs::remove(path);
        if (tc.before >= 0) {
            // The old content is longer than the new, so writing in place without truncating would
            // leave a visible tail.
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
    // This mask takes away the owner's write bit too: a file created with 0600 would end up as
    // 0400. Getting 0600 requires setting the mode after creation.
    Umask mask(0377);
    ASSERT_TRUE(writePrivateAtomic(dir / "f", "x"));
    EXPECT_EQ(modeOf(dir / "f"), 0600u);
}

TEST(WritePrivateAtomic, MissingDirectoryFailsAndLeavesNothing) {
    test::TempDir dir;
    Status st = writePrivateAtomic(dir / "absent/state.json", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, ENOENT);
    // The failing path shows that the temporary file is made in the target's own folder, which
    // keeps the rename within one file system.
    EXPECT_EQ(st.error().message.rfind("open " + (dir / "absent/.velor-state-"), 0), 0u) << st.error().message;
    EXPECT_NE(st.error().message.find(": no such file or directory"), std::string::npos) << st.error().message;
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(WritePrivateAtomic, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    test::TempDir dir;
    // A file can't be renamed onto a folder, so the write succeeds and the last step fails, which
    // is when the temporary file has to be cleaned up.
    fs::create_directory(dir / "target");
    test::writeFile(dir / "target/inside", "kept");
    Status st = writePrivateAtomic(dir / "target", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("rename " + (dir / ".velor-state-"), 0), 0u) << st.error().message;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(test::readFile(dir / "target/inside"), "kept");
}

// A rename replaces the link itself, so whoever placed the link can't direct the data into another
// file.
TEST(WritePrivateAtomic, ReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    test::writeFile(dir / "elsewhere", "untouched");
    fs::create_symlink(dir / "elsewhere", dir / "state.json");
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
    // The working folder is restored before the assertion, because a failed ASSERT would return
    // and leave later tests in a deleted folder.
    fs::current_path(old);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(dir / "plain.json"), "x");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"plain.json"});
}

TEST(Bindings, TokenBindingIsLowercaseHexSHA256) {
    struct Case {
        std::string token, want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"token-1", "3f08aace122ee2368432c1ca23a049bc640bafbf00fdf33a52429f38ba12dbf9"},
    };
    for (const auto& tc : cases) EXPECT_EQ(updateTokenBinding(tc.token), tc.want) << tc.token;
    // The bytes count as they are: a trailing line feed is a different token.
    EXPECT_NE(updateTokenBinding("abc\n"), updateTokenBinding("abc"));
}

// The format is the token's hash, a colon and the serial in decimal, so 42 gives ":42". The two
// extremes of int64_t show that no digit or sign is lost.
TEST(Bindings, ProfileBindingEndsInTheSerial) {
    const std::string tb = updateTokenBinding("token-1");
    struct Case {
        int64_t serial;
        std::string tail;
    } cases[] = {
        {0, ":0"}, {-5, ":-5"}, {42, ":42"}, {INT64_MAX, ":9223372036854775807"}, {INT64_MIN, ":-9223372036854775808"},
    };
    for (const auto& tc : cases) EXPECT_EQ(updateProfileBinding("token-1", tc.serial), tb + tc.tail) << tc.serial;
    // A stored value with a line end after it is not the same binding.
    EXPECT_NE(updateProfileBinding("token-1", 7) + "\n", updateProfileBinding("token-1", 7));
}
