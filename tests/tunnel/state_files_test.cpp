// The tunnel's state files are replaced durably: each write flushes the new
// file and its folder, keeps the file's mode, and a flush that fails leaves
// the previous file in place.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/app.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/foreign_vpn.h"
#include "helper/tunnel/guard.h"
#include "tests/support/fake_pf.h"
#include "tests/support/file_sync.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

using Spy = test::FileSyncSpy;

// The iterator skips "." and ".." and gives names in no fixed order, so the result compares
// directly only with a list of at most one name.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// One channel is enough to make the guard write its file. The fake's runner takes the place of the
// real packet filter commands.
Status enableGuard(const std::string& dir) {
    App app;
    app.stateDir = dir;
    test::FakePF pf;
    Guard g(app, dir + "/protection.json", pf.runner());
    Channel c;
    c.ID = "center-a";
    c.Type = "quic";
    c.Server = "198.51.100.7";
    c.Port = 443;
    return g.enable({c});
}

TEST(TunnelStateFiles, FlushedWithTheirModesAndKeptWhenTheFlushFails) {
    struct Case {
        const char* file;
        unsigned mode;
        std::function<Status(const std::string& dir)> write;
        // False for engine.secret: its lambda returns an empty Status whatever happens, so a
        // failed flush shows only in the file left behind.
        bool reports;  // the writer passes the failure on
    };
    const std::vector<Case> cases = {
        {"protection.json", 0600, enableGuard, true},
        {"foreign-vpn.json", 0644,
         [](const std::string& dir) { return saveVPNClients(dir, {"/Applications/Other.app/Contents/MacOS/tun"}); }, true},
        // A stored secret the service would refuse is replaced.
        {"engine.secret", 0600,
         [](const std::string& dir) {
             // Checked in both passes, so a usable secret must come back even when it could not be
             // stored. The three characters of "old" cannot pass for it.
             EXPECT_EQ(loadEngineSecret(dir).size(), 48u);
             return Status{};
         },
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        test::TempDir dir;
        const std::string path = dir / tc.file;
        test::writeFile(path, "old");
        {
            // The inner block ends this spy before the next one is made, so the second write runs
            // without the forced failure.
            Spy spy(Spy::Fail::files);
            Status st = tc.write(dir.path());
            if (tc.reports) {
                EXPECT_FALSE(st);
                if (!st) {
                    EXPECT_EQ(st.error().code, EIO) << st.error().message;
                }
            }
            // Without this, a writer that gave up before flushing would also leave "old" in place
            // and pass.
            EXPECT_GE(spy.files(), 1);
            EXPECT_EQ(test::readFile(path), "old");
            // A single name means the temporary file was removed too.
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{tc.file});
        }
        Spy spy;
        Status st = tc.write(dir.path());
        EXPECT_TRUE(st) << st.error().message;
        EXPECT_NE(test::readFile(path), "old");
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        EXPECT_EQ(info.st_mode & 07777, tc.mode);
        auto flushes = spy.flushes();
        EXPECT_GE(flushes.size(), 2u);
        // EXPECT_GE does not stop the test, and front() and back() need an element.
        if (flushes.size() < 2) continue;
        EXPECT_FALSE(flushes.front().folder);
        // rfind from position 0 tests for a prefix.
        EXPECT_EQ(flushes.front().path.rfind(dir / ".velor-state-", 0), 0u) << flushes.front().path;
        EXPECT_TRUE(flushes.back().folder);
        // The folder comes last because a rename is durable only once its folder is flushed.
        EXPECT_EQ(flushes.back().path, dir.path());
    }
}

}  // namespace
}  // namespace velor
