// The stand-ins of the Mac's desktop services, with their state in the
// simulated home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/platform/standin/desktop.h"
#include "app/platform/standin/login_item.h"
#include "app/platform/standin/sim_home.h"
#include "platform/platform.h"
#include "sim/state.h"
#include "tests/support/file_sync.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor::app {
namespace {

using test::processSimRoot;

class SimDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        sim.reset();
        auto folder = simHomeFolder();
        ASSERT_TRUE(folder);
        std::filesystem::remove_all(*folder);
    }
    // One root serves the whole process, which is why SetUp resets it instead of making a new one.
    const test::SimRoot& sim = processSimRoot();
};

TEST_F(SimDesktop, LoginItem) {
    SimLoginItem item("org.velor.test");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(item.setRegistered(true));
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    ASSERT_TRUE(item.setRegistered(false));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    // The system may ask for approval, or refuse.
    SimLoginItemRecord r;
    r.needsApproval = true;
    ASSERT_TRUE(SimLoginItem::write("org.velor.test", r));
    // Registering succeeds even though approval is still needed; the difference shows in the
    // status alone.
    ASSERT_TRUE(item.setRegistered(true));
    EXPECT_EQ(item.status(), LoginItemStatus::requiresApproval);
    // The error text in the record makes the next registration fail with exactly that message and
    // leaves the status as it was.
    r = {LoginItemStatus::notRegistered, false, "Operation not permitted", ""};
    ASSERT_TRUE(SimLoginItem::write("org.velor.test", r));
    auto refused = item.setRegistered(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Operation not permitted");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Another application's item is its own.
    EXPECT_EQ(SimLoginItem("org.other").status(), LoginItemStatus::notRegistered);
    r = {LoginItemStatus::notFound, false, "", ""};
    ASSERT_TRUE(SimLoginItem::write("org.other", r));
    EXPECT_EQ(SimLoginItem("org.other").status(), LoginItemStatus::notFound);
    // Both applications' records share one file, so writing the other one's must have kept this
    // one's.
    EXPECT_EQ(SimLoginItem::read("org.velor.test")->registerError, "Operation not permitted");

    // A damaged record: the item counts as not found, and changing it fails.
    auto folder = simHomeFolder();
    // In turn: broken JSON, valid JSON that is not an object, a status word that is not known, and
    // a status of the wrong type.
    for (const char* bad : {"{", "[]", R"({"org.velor.test": {"status": "maybe"}})", R"({"org.velor.test": {"status": 1}})"}) {
        test::writeFile(*folder + "/login-items.json", bad);
        EXPECT_EQ(item.status(), LoginItemStatus::notFound) << bad;
        EXPECT_FALSE(item.setRegistered(true)) << bad;
    }
    // 102,400 spaces hold no JSON value at all, and count as damaged like the others.
    test::writeFile(*folder + "/login-items.json", std::string(100 * 1024, ' '));
    EXPECT_EQ(item.status(), LoginItemStatus::notFound);
}

TEST_F(SimDesktop, HomeFilesAreReplacedDurably) {
    auto folder = simHomeFolder();
    ASSERT_TRUE(folder);
    const std::string path = *folder + "/record.json";
    ASSERT_TRUE(writeFileReplacing(path, "old"));
    struct stat st{};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the missing folder is made private";
    {
        // The inner scope ends the failing spy before the successful write below is counted by a
        // spy of its own.
        test::FileSyncSpy spy(test::FileSyncSpy::Fail::files);
        auto failed = writeFileReplacing(path, "new");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, EIO) << failed.error().message;
    }
    EXPECT_EQ(test::readFile(path), "old");
    // One entry means that the failed write left no temporary file beside the record.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*folder), std::filesystem::directory_iterator()), 1);

    test::FileSyncSpy spy;
    ASSERT_TRUE(writeFileReplacing(path, "new"));
    EXPECT_EQ(test::readFile(path), "new");
    // The file is synced for its contents and the folder for the new name; without the second, a
    // crash could bring the old entry back.
    EXPECT_EQ(spy.files(), 1);
    EXPECT_EQ(spy.folders(), 1);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SimDesktop, RevealIsRecorded) {
    SimReveal reveal;
    // With the home folder just removed, the list must read as empty and not as an error.
    EXPECT_TRUE(SimReveal::revealed()->empty());
    reveal.reveal("/Users/u0/Downloads/Велор-журналы-2026-01-01-0000.zip");
    // A path may contain a newline, so it has to come back as one entry and not be split in two.
    reveal.reveal("/tmp/line\nbreak.zip");
    auto r = SimReveal::revealed();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"/Users/u0/Downloads/Велор-журналы-2026-01-01-0000.zip", "/tmp/line\nbreak.zip"}));
}

TEST_F(SimDesktop, ComputerName) {
    SimHostName host;
    char own[256] = {};
    // One byte is held back because gethostname need not terminate a name it cuts short; the
    // zeroed last byte does that.
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    EXPECT_EQ(host.name(), own);  // not set on the simulated Mac
    sim.modify([](sim::State& s) { s.ComputerName = "Мой Mac"; });
    EXPECT_EQ(host.name(), "Мой Mac");
    // The computer name is still set, but without this tool it cannot be asked for, so the host's
    // own name is used again.
    std::filesystem::remove(sim.host("/usr/sbin/scutil"));
    EXPECT_EQ(host.name(), own);
}

TEST_F(SimDesktop, HomeAndDownloadsOfTheSimulatedHome) {
    auto home = platform::homeDir(::getuid());
    ASSERT_TRUE(home);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // home lies under the simulated root.
    EXPECT_EQ(home->rfind(sim.path(), 0), 0u);
    EXPECT_EQ(homeFolder(), *home);
    std::filesystem::remove_all(*home + "/Downloads");
    // A missing folder gives an empty string, not the path where it would be.
    EXPECT_EQ(downloadsFolder(), "");
    std::filesystem::create_directories(*home + "/Downloads");
    EXPECT_EQ(downloadsFolder(), *home + "/Downloads");
}

}  // namespace
}  // namespace velor::app
