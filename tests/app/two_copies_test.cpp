// Whole copies of the application, headless, for one user in a simulated
// root: one runs, later ones hand it their links and end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/client/helper_socket.h"
#include "app/platform/instance_channel.h"
#include "app/platform/state_folder.h"
#include "tests/support/fake_control.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/simroot.h"

namespace velor::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRunning = "Велор запущен";

// The search resumes one character after each match, so overlaps count: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A copy of the executable with a bundle of its own: no identifier, another
// build number, and a helper that notes who started it.
class TwoCopies : public ::testing::Test {
protected:
    void SetUp() override {
        test::processSimRoot();
        // Skipping here also skips the test body. TearDown() still runs, but running is empty
        // then.
        if (const char* p = std::getenv("QT_QPA_PLATFORM"); !p || std::string(p) != "offscreen") GTEST_SKIP() << "needs QT_QPA_PLATFORM=offscreen";
        exe = dir / "velor";
        std::filesystem::copy_file(test::binDir() + "/velor", exe);
        std::string bundle = exe + ".bundle";
        std::filesystem::create_directories(bundle + "/Resources");
        test::writeFile(bundle + "/Info.json", R"({"CFBundleVersion": "99"})");
        std::string helper = bundle + "/Resources/helper";
        // Appends one line per start, holding the pid of the process that launched the script.
        // expectNothingStartedBy() looks for pids in this file.
        test::writeFile(helper, "#!/bin/sh\necho \"$PPID\" >> '" + dir / "helper-starts" + "'\n");
        ::chmod(helper.c_str(), 0755);
        auto f = stateFolder();
        ASSERT_TRUE(f) << f.error().message;
        folder = *f;
        std::filesystem::create_directories(folder);
        // Replies with success and an empty JSON object.
        control = std::make_unique<test::FakeControlSocket>(HelperSocket::path(),
                                                            std::vector<test::FakeStep>{test::FakeStep::replying(test::httpReply(200, "{}"))});
        ASSERT_TRUE(control->ok());
    }
    void TearDown() override {
        for (pid_t p : running) test::stopProcess(p, SIGTERM);
    }

    // A tag must be used once per test, because it names the output files that err() and shows()
    // read.
    pid_t start(const std::string& tag, std::vector<std::string> args = {}) {
        args.insert(args.begin(), exe);
        pid_t p = test::spawnProcess(args, test::ownEnvironment(), dir / (tag + ".out"), dir / (tag + ".err"));
        running.push_back(p);
        return p;
    }
    // Gives no value while the process still runs, and a limit of 0ms makes it a single look. An
    // ended process leaves the list, so TearDown() does not signal a pid that may by then belong
    // to something else.
    std::optional<int> finished(pid_t p, std::chrono::milliseconds limit) {
        auto st = test::waitExit(p, limit);
        if (st) std::erase(running, p);
        return st;
    }
    std::string err(const std::string& tag) { return test::readFile(dir / (tag + ".err")); }
    // times counts from the start of the log, so waiting for a second occurrence means passing 2.
    bool shows(const std::string& tag, const std::string& text, size_t times = 1) {
        return test::within(20s, [&] { return count(err(tag), text) >= times; });
    }
    bool serving() { return std::filesystem::exists(folder + "/" + kInstanceSocketName); }

    // Nothing of a copy's own start-up ran in pid: no user helper, no request.
    void expectNothingStartedBy(pid_t pid) {
        for (const auto& r : control->requests()) EXPECT_NE(r.peer, pid) << r.bytes;
        // If no helper was started the file does not exist, the stream fails to open and the loop
        // does not run.
        std::ifstream starts(dir / "helper-starts");
        for (std::string line; std::getline(starts, line);) EXPECT_NE(line, std::to_string(pid));
    }

    test::TempDir dir;
    std::string exe, folder;
    std::unique_ptr<test::FakeControlSocket> control;
    std::vector<pid_t> running;
};

TEST_F(TwoCopies, TheSecondHandsItsLinkToTheFirstAndEnds) {
    pid_t first = start("first", {"velor://auth?first=1"});
    ASSERT_TRUE(shows("first", kRunning)) << err("first");
    // Its own link once the loop runs, and the channel open for later copies.
    ASSERT_TRUE(shows("first", "получена ссылка \"velor://auth?first=…\"")) << err("first");
    // Waits for the socket file, so the second copy meets a first one that is already listening.
    ASSERT_TRUE(test::within(20s, [&] { return serving(); }));

    pid_t second = start("second", {"velor://auth?challenge_id=c1&link_token=t1"});
    auto status = finished(second, 30s);
    ASSERT_TRUE(status) << "the second copy still runs: " << err("second");
    EXPECT_EQ(*status, 0);
    // A copy that hands over must end before it reports itself as running.
    EXPECT_EQ(err("second").find(kRunning), std::string::npos) << err("second");
    EXPECT_TRUE(shows("first", "получена ссылка \"velor://auth?challenge_id=…&link_token=…\"")) << err("first");
    EXPECT_TRUE(shows("first", "другая копия Велора попросила показать приложение")) << err("first");
    // The secret of the link is not written anywhere.
    EXPECT_EQ(err("first").find("t1"), std::string::npos);
    // The first copy's model took the link to the user helper.
    EXPECT_TRUE(test::within(20s, [&] {
        // The sender must be the first copy itself, and the request must start with this method
        // and path and carry the challenge from the second copy's link.
        for (const auto& r : control->requests())
            if (r.peer == first && r.bytes.rfind("POST /account/auth/verify ", 0) == 0 &&
                r.bytes.find("c1") != std::string::npos)
                return true;
        return false;
    }));
    expectNothingStartedBy(second);

    // A plain second start only brings the first forward.
    pid_t third = start("third");
    status = finished(third, 30s);
    ASSERT_TRUE(status) << err("third");
    EXPECT_EQ(*status, 0);
    // The count is 2 because the second copy's request is already in the log. With no link to pass
    // on, the third only asks for the window.
    EXPECT_TRUE(shows("first", "другая копия Велора попросила показать приложение", 2)) << err("first");
    expectNothingStartedBy(third);
    EXPECT_EQ(finished(first, 0ms), std::nullopt) << "the first copy ended: " << err("first");
}

TEST_F(TwoCopies, StartedTogetherExactlyOneRuns) {
    pid_t a = start("a"), b = start("b");
    std::optional<int> endA, endB;
    // Looks at both in turn until one has ended. An exit already seen is not asked for again,
    // since a process can be waited for only once.
    ASSERT_TRUE(test::within(30s, [&] {
        if (!endA) endA = finished(a, 0ms);
        if (!endB) endB = finished(b, 0ms);
        return endA.has_value() || endB.has_value();
    })) << err("a") << err("b");
    // If both ended in the same round there would be no copy left running, and the values would be
    // equal.
    ASSERT_NE(endA.has_value(), endB.has_value()) << err("a") << err("b");
    EXPECT_EQ(endA ? *endA : *endB, 0);
    pid_t runnerPid = endA ? b : a;
    std::string runner = endA ? "b" : "a", loser = endA ? "a" : "b";
    EXPECT_TRUE(shows(runner, kRunning)) << err(runner);
    // Looked at again after the runner reported itself as running, to catch a copy that starts up
    // and then quits.
    EXPECT_EQ(finished(runnerPid, 0ms), std::nullopt) << err(runner);
    EXPECT_EQ(err(loser).find(kRunning), std::string::npos) << err(loser);
    // The loser must also have left the helper and the control socket alone, even though neither
    // copy had a head start.
    expectNothingStartedBy(endA ? a : b);
}

}  // namespace
}  // namespace velor::app
