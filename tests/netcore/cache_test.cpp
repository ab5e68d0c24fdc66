/*
 * Saves a selection over an existing one while file flushes are made to fail, checks that the old
 * one still loads, then saves again and checks the content, the flush counts and the file's mode.
 */
#include "netcore/cache.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/file_sync.h"
#include "tests/support/paths.h"

namespace velor::netcore {
namespace {

using Spy = test::FileSyncSpy;

TEST(CacheFile, ReplacedDurablyAndKeptWhenTheFlushFails) {
    test::TempDir dir;
    const std::string path = dir / "cache.db";
    ASSERT_TRUE(saveSelections(path, {{"net", "ch0"}}));
    {
        Spy spy(Spy::Fail::files);
        Status st = saveSelections(path, {{"net", "ch1"}});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().code, EIO) << st.error().message;
    }
    EXPECT_EQ(loadSelections(path), (Selections{{"net", "ch0"}}));

    // The failing spy ended with its block, so this one counts a single successful save.
    Spy spy;
    ASSERT_TRUE(saveSelections(path, {{"net", "ch1"}}));
    EXPECT_EQ(loadSelections(path), (Selections{{"net", "ch1"}}));
    EXPECT_EQ(spy.files(), 1);
    EXPECT_EQ(spy.folders(), 1);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace velor::netcore
