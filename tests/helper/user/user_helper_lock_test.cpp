/*
 * Checks the lock file that keeps a state directory to one user helper at a time. Acquiring
 * returns an open descriptor that stands for the lock, and closing it gives the lock up. The file
 * must be a regular one readable by its owner only, and whatever else is found at its path is
 * refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/user/user_helper.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

TEST(UserHelperLock, OneHolderPerStateDirectory) {
    test::TempDir dir;
    auto first = acquireUserHelperLock(dir.path());
    ASSERT_TRUE(first) << first.error().message;
    struct stat st{};
    ASSERT_EQ(::stat((dir / "helper.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Both attempts come from one process, so the lock must conflict between two separate opens. A
    // POSIX record lock would not, since it belongs to the process.
    auto second = acquireUserHelperLock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "помощник уже запущен");

    ::close(*first);
    // The file left by the first holder is no obstacle: what counts is the lock, not the file's
    // existence.
    auto again = acquireUserHelperLock(dir.path());
    ASSERT_TRUE(again) << again.error().message;
    ::close(*again);
}

TEST(UserHelperLock, LoosePermissionsAreTightened) {
    test::TempDir dir;
    test::writeFile(dir / "helper.lock", "");
    ::chmod((dir / "helper.lock").c_str(), 0666);
    // A mode given to open applies only when the file is created, so an existing 0666 file has to
    // be narrowed separately.
    auto fd = acquireUserHelperLock(dir.path());
    ASSERT_TRUE(fd) << fd.error().message;
    struct stat st{};
    ASSERT_EQ(::stat((dir / "helper.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(*fd);
}

TEST(UserHelperLock, OnlyARegularFileServes) {
    test::TempDir dir;
    // Holds the link's target, which does not exist; if "x" appeared here, the link would have
    // been followed.
    test::TempDir other;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        std::string error;
    } cases[] = {
        {"link", [&](const std::string& p) { ASSERT_EQ(::symlink((other / "x").c_str(), p.c_str()), 0); },
         "файл блокировки помощника недоступен"},
        {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "файл блокировки помощника недоступен"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "блокировка помощника: open "},
        {"missing folder", [](const std::string&) {}, "блокировка помощника: open "},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        // Only the last row points at a directory that does not exist; the others plant something
        // at the lock's path.
        std::string stateDir = std::string(c.what) == "missing folder" ? d / "nowhere" : d.path();
        c.plant(stateDir + "/helper.lock");
        auto r = acquireUserHelperLock(stateDir);
        ASSERT_FALSE(r) << c.what;
        // rfind from position 0 tests for a prefix, because the "open " messages go on with
        // details that vary.
        EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.what << ": " << r.error().message;
    }
    // The link was not followed.
    EXPECT_NE(::access((other / "x").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velor
