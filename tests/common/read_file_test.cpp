/*
 * Checks that readOwnFileUpTo returns at most the given number of bytes from a regular file, and
 * an error for a missing file, a link, a pipe or a folder.
 */
#include "common/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/paths.h"

using namespace velor;

TEST(ReadOwnFile, ReadsARegularFileUpToTheLimit) {
    test::TempDir dir;
    test::writeFile(dir / "state", "0123456789");
    auto whole = readOwnFileUpTo(dir / "state", 64);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, "0123456789");
    // Reaching the limit is not an error: 10 bytes read with a limit of 4 give "0123", so success
    // alone does not tell a caller that the content is whole.
    auto cut = readOwnFileUpTo(dir / "state", 4);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(*cut, "0123");
    auto missing = readOwnFileUpTo(dir / "none", 64);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + (dir / "none") + ": no such file or directory");
}

TEST(ReadOwnFile, RefusesWhatIsNotARegularFileOfItsOwn) {
    test::TempDir dir;
    test::writeFile(dir / "elsewhere", "not mine");
    // The link leads to a readable file, so a refusal can only come from the link itself.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    // The shared reader follows the link; the own-file reader does not.
    auto followed = readFileUpTo(dir / "link", 64);
    ASSERT_TRUE(followed);
    EXPECT_EQ(*followed, "not mine");
    for (const char* name : {"link", "pipe", "folder"}) {
        // A pipe with no writer would hold a blocking reader: this returns at once.
        auto r = readOwnFileUpTo(dir / name, 64);
        EXPECT_FALSE(r) << name;
    }
}
