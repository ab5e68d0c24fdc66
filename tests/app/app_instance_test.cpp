// The single-instance lock and the state folder's mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "app/client/app_instance.h"
#include "app/platform/state_folder.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/simroot.h"

namespace velor::app {
namespace {

using namespace std::chrono_literals;

// Takes the lock on app.lock in various state folders through AppInstance::make, and checks when
// it is granted, which errno value a refusal carries and which modes the folders end up with. The
// lock lasts as long as the returned object, so the tests keep or scope that object to play a
// running copy; a forked child plays another process, and a real user helper shares the folder in
// the last test. Handing files to another user needs root. Modes are read with lstat, so a link is
// not followed, and an unreadable path gives 0.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(AppInstance, LockCases) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> prepare;  // folder's parent exists, folder may not
        int error;                                               // 0: the lock is taken
        bool needsRoot = false;
    } cases[] = {
        {"fresh", [](const std::string&) {}, 0},
        {"stale lock file of a copy that ended",
         [](const std::string& f) {
             std::filesystem::create_directories(f);
             test::writeFile(f + "/app.lock", "kept");
         },
         0},
        {"symbolic link to a file of this user",
         [](const std::string& f) {
             std::filesystem::create_directories(f);
             test::writeFile(f + "/target", "");
             // The target is an ordinary file of the same user, so only the link itself can be the
             // reason for the refusal.
             std::filesystem::create_symlink(f + "/target", f + "/app.lock");
         },
         ELOOP},
        {"dangling symbolic link",
         [](const std::string& f) {
             std::filesystem::create_directories(f);
             // Following this link while creating the file would make a new one at its target;
             // ELOOP shows that it was not followed.
             std::filesystem::create_symlink(f + "/nowhere", f + "/app.lock");
         },
         ELOOP},
        {"a pipe", [](const std::string& f) {
             std::filesystem::create_directories(f);
             // Opening a pipe for one direction can block until the other end is opened, so this
             // case would also show a make that waits.
             ASSERT_EQ(::mkfifo((f + "/app.lock").c_str(), 0600), 0);
         },
         EACCES},
        {"a folder", [](const std::string& f) { std::filesystem::create_directories(f + "/app.lock"); }, EISDIR},
        {"another user's file",
         [](const std::string& f) {
             std::filesystem::create_directories(f);
             test::writeFile(f + "/app.lock", "");
             // Only root may give a file away, hence needsRoot on this case; 501 merely has to
             // differ from the user running the test.
             ASSERT_EQ(::chown((f + "/app.lock").c_str(), 501, 501), 0);
         },
         EACCES, true},
        {"the folder is a file", [](const std::string& f) { test::writeFile(f, ""); }, ENOTDIR},
    };
    for (const auto& c : cases) {
        // A failure and not a skip, so that a run without root cannot pass with this case left
        // out. The remaining cases still run.
        if (c.needsRoot && ::geteuid() != 0) {
            ADD_FAILURE() << c.name << " needs root to hand a file to another user";
            continue;
        }
        test::TempDir dir;
        std::string folder = dir / "Velor";
        c.prepare(folder);
        auto lock = AppInstance::make(folder);
        if (c.error == 0) {
            ASSERT_TRUE(lock) << c.name << ": " << lock.error().message;
            EXPECT_GE(lock->descriptor(), 0) << c.name;
            // A flock belongs to the open file, so a child program that inherited the descriptor
            // would go on holding the lock after the application ended. Close-on-exec prevents
            // that.
            EXPECT_EQ(::fcntl(lock->descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
        } else {
            ASSERT_FALSE(lock) << c.name;
            EXPECT_EQ(lock.error().code, c.error) << c.name << ": " << lock.error().message;
            EXPECT_FALSE(lock.error().message.empty()) << c.name;
        }
    }
}

TEST(AppInstance, FreshLockFileAndWhatIsKept) {
    test::TempDir dir;
    // Neither a nor b exists, so make has to create the parents as well.
    std::string folder = dir / "a/b/Velor";
    {
        auto lock = AppInstance::make(folder);
        ASSERT_TRUE(lock) << lock.error().message;
        struct stat st{};
        ASSERT_EQ(::lstat((folder + "/app.lock").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Nothing is written into a new lock file; holding the lock is the only signal.
        EXPECT_EQ(st.st_size, 0);
    }
    // Released with the object, the file stays; the next copy locks it
    // without writing it.
    test::writeFile(folder + "/app.lock", "kept");
    auto again = AppInstance::make(folder);
    ASSERT_TRUE(again) << again.error().message;
    // The text was put there between the two locks, so finding it whole shows that make does not
    // truncate an existing file.
    EXPECT_EQ(test::readFile(folder + "/app.lock"), "kept");
}

TEST(AppInstance, HeldElsewhere) {
    test::TempDir dir;
    std::string folder = dir / "Velor";
    // Stays alive to the end of the test, so the lock is held when the second make asks.
    auto first = AppInstance::make(folder);
    ASSERT_TRUE(first);
    // Another open of the file is another holder, as another process would be.
    auto second = AppInstance::make(folder);
    ASSERT_FALSE(second);
    // The refusal comes at once, as this code says, instead of make waiting for the holder.
    EXPECT_EQ(second.error().code, EWOULDBLOCK);

    // And another process, holding it while this one asks.
    std::string other = dir / "Other";
    ASSERT_TRUE(std::filesystem::create_directories(other));
    std::string lockPath = other + "/app.lock";
    // Tells the parent when the child has the lock: the byte is sent only after flock succeeded.
    // If a step fails the child exits, the last write end closes and the parent's read returns 0,
    // which fails the assertion instead of hanging.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        // Only system calls here: the parent has threads.
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "l", 1) != 1) ::_exit(1);
        ::alarm(60);
        // Holds the lock until it is killed; the alarm ends the child after 60 seconds should the
        // parent stop early.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    auto probe = AppInstance::make(other);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().code, EWOULDBLOCK);
    test::stopProcess(holder, SIGKILL);
    // The kernel dropped the lock when the holder died, so the file it left behind is no obstacle.
    auto afterwards = AppInstance::make(other);
    EXPECT_TRUE(afterwards) << afterwards.error().message;
}

TEST(AppInstance, FolderModes) {
    test::TempDir dir;
    // Folders made here are 0700, each of them; existing ones keep theirs.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0751), 0);
    // Under this mask a plain mkdir with 0700 gives 0500, so finding 0700 below shows that the
    // mode is set explicitly. The old mask is put back before the first assertion, since an early
    // return would leave it to later tests.
    mode_t old = ::umask(0277);
    auto made = AppInstance::make(dir / "Library/Application Support/Velor");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(modeOf(dir.path()), 0751u);
    for (const char* sub : {"/Library", "/Library/Application Support", "/Library/Application Support/Velor"})
        EXPECT_EQ(modeOf(dir.path() + sub), 0700u) << sub;

    std::string existing = dir / "Existing";
    ASSERT_TRUE(std::filesystem::create_directory(existing));
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    // The lock is released again at the end of this statement; only the mode of the folder matters
    // here.
    ASSERT_TRUE(AppInstance::make(existing));
    EXPECT_EQ(modeOf(existing), 0755u);
}

// The user helper and the application share the state folder: whoever comes
// first sets its mode, and the other leaves it.
TEST(AppInstance, FolderModesBesideTheUserHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a user helper as another user";
    const auto& root = test::processSimRoot();
    test::TempDir work;
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);  // the other user reads the channels there
    test::writeFile(work / "channels.json", R"({"channels":[]})");
    // The tag names the output files, so each run keeps its own error text for the assertion
    // message.
    auto startHelper = [&](uid_t uid, const std::string& tag) {
        return test::spawnProcess({test::binDir() + "/helper-test", "-defaults", work / "channels.json", "-engine",
                                   "/Library/PrivilegedHelperTools/Velor/netcore"},
                                  test::ownEnvironment(), work / (tag + ".out"), work / (tag + ".err"), uid);
    };

    // The application first (this process is uid 0, home /var/root).
    auto folder = stateFolder();
    ASSERT_TRUE(folder) << folder.error().message;
    // Makes sure the folder lies in the simulated root before anything is created in it.
    ASSERT_EQ(folder->rfind(root.path() + "/", 0), 0u);
    auto lock = AppInstance::make(*folder);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_EQ(modeOf(*folder), 0700u);
    pid_t helper = startHelper(0, "after");
    // The socket appearing in the folder shows that the helper has used the folder, so its mode is
    // worth reading only from then on.
    bool serving = test::within(20s, [&] { return std::filesystem::exists(*folder + "/control.sock"); });
    // Stopped before the assertion, so a failed wait does not leave the helper running.
    test::stopProcess(helper, SIGTERM);
    ASSERT_TRUE(serving) << test::readFile(work / "after.err");
    EXPECT_EQ(modeOf(*folder), 0700u);

    // The user helper first, for a user with no state folder yet.
    const uid_t user = 501;
    std::string home = root.host("/Users/u501");
    std::filesystem::create_directories(home);
    // Created by root just above; the helper runs as this user and could not make its Library
    // folder in a home it does not own.
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    std::string userFolder = home + "/Library/Application Support/Velor";
    helper = startHelper(user, "before");
    serving = test::within(20s, [&] { return std::filesystem::exists(userFolder + "/control.sock"); });
    test::stopProcess(helper, SIGTERM);
    ASSERT_TRUE(serving) << test::readFile(work / "before.err");
    // The helper makes the folder 0755 where the application would make it 0700; the make that
    // follows must not tighten it.
    EXPECT_EQ(modeOf(userFolder), 0755u);
    ASSERT_TRUE(AppInstance::make(userFolder));
    EXPECT_EQ(modeOf(userFolder), 0755u);
}

}  // namespace
}  // namespace velor::app
