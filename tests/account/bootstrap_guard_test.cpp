// The guard of strict protection with the account client's functions in its
// center link: rules from the service's verified bootstrap.json, the full
// provider channel check, and refusals of a list that does not verify.
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/account/bootstrap.h"
#include "helper/app.h"
#include "helper/tunnel/center_link.h"
#include "helper/tunnel/guard.h"
#include "helper/tunnel/pf_rules.h"
#include "tests/account/bootstrap_fixture.h"
#include "tests/support/fake_pf.h"
#include "tests/support/paths.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::BootstrapTest;

// Runs a Guard against a fake pf and a temporary state folder. SetUp installs the account
// functions in the shared center link, and a test then stores a list and asks the guard for its
// channels.
class GuardBootstrap : public BootstrapTest {
protected:
    // Copied while the fixture is being constructed, thus before SetUp replaces the link. TearDown
    // writes the copy back, so tests that run later in the same process do not inherit the
    // installed functions.
    CenterLink keep = centerLink();
    test::TempDir dir;
    ServiceApp app;
    test::FakePF pf;

    void SetUp() override {
        installCenterLink();
        app.stateDir = dir.path();
        // The configured channel passes the full check by itself, so a refusal in these tests is
        // due to the stored list.
        app.cfg = std::make_shared<const Config>(Config{"", 0, 0, 0, {channel()}});
    }
    void TearDown() override { centerLink() = keep; }

    // Guards are built on demand, after a test has prepared its files. They share app and pf, so
    // pf.anchor shows what they loaded.
    std::unique_ptr<Guard> make() { return std::make_unique<Guard>(app, dir / "protection.json", pf.runner()); }
    // The name and folder matter: the link looks for bootstrap.json in app.stateDir, which SetUp
    // points at dir.
    void store(const test::SignedBootstrapFiles& f) { test::writeBootstrapEnvelope(dir / "bootstrap.json", f); }
};

TEST_F(GuardBootstrap, RulesLetTheListAndTheSignedNodesThrough) {
    test::TestBootstrap b = good();
    // A pool other than trial is used on purpose. trialCenterChannel would refuse it, but
    // protection must let its nodes through.
    b.pool = "paid";
    b.nodes[0].serverPorts = {"20000:30000", "443:443"};
    test::TestBootstrapNode second;
    // An IPv6 node, so that the rules have to name the inet6 family as well.
    second.nodeID = "nl-1";
    second.address = "2001:db8::10";
    b.nodes.push_back(second);
    store(test::makeBootstrap(b));

    auto g = make();
    auto channels = g->protectionChannels();
    ASSERT_TRUE(channels) << channels.error().message;
    // One channel from the configuration comes first, then the two nodes in the order of the list:
    // 1 + 2 = 3.
    ASSERT_EQ(channels->size(), 3u);
    EXPECT_EQ((*channels)[0], channel());
    EXPECT_EQ((*channels)[1].ID, "center-trial-1");
    EXPECT_EQ((*channels)[1].HopInterval, "30s");
    EXPECT_EQ((*channels)[2].ID, "center-nl-1");
    ASSERT_TRUE(g->enable(*channels));
    const std::string& rules = pf.anchor;
    // For a node with port ranges the rule lists those ranges, and 443:443 stays a range. A node
    // without them gets its single port. The second and third lines are the two directions for one
    // node. find checks that a line is present, not its place or what else was loaded.
    for (const char* line : {
             "pass out quick inet proto udp to 198.51.100.7 port { 443 } no state\n",
             "pass out quick inet proto udp to 198.51.100.10 port { 20000:30000, 443:443 } no state\n",
             "pass in quick inet proto udp from 198.51.100.10 port { 20000:30000, 443:443 } no state\n",
             "pass out quick inet6 proto udp to 2001:db8::10 port { 443 } no state\n",
         }) {
        EXPECT_NE(rules.find(line), std::string::npos) << line << "in\n" << rules;
    }
}

TEST_F(GuardBootstrap, RefusesWhatDoesNotVerify) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    // The rows fail at different stages: opening the file, checking the signature, decoding the
    // envelope and checking the CA.
    const std::vector<Case> cases = {
        {"no stored list", [] {}, "open " + dir.path() + "/bootstrap.json: no such file or directory"},
        {"changed after signing",
         [&] {
             auto f = test::makeBootstrap(good());
             f.body += " ";
             store(f);
         },
         "подпись начального списка не подтверждена"},
        {"not an envelope", [&] { test::writeFile(dir / "bootstrap.json", "[1]"); },
         "bootstrap: expected an object, got an array"},
        {"expired channel CA",
         [&] {
             // The CA ended 3600 s before the manual clock's time. The list is signed after the
             // change, so the signature passes and the CA's dates are what is refused.
             test::TestBootstrap b = good();
             b.channelCA = ca.issueCertificate({test::kNow - 7200, test::kNow - 3600});
             store(test::makeBootstrap(b));
         },
         "сертификат центра не действителен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir / "bootstrap.json").c_str());
        c.prepare();
        // A new guard for each row, so nothing it read for the row before can affect this one.
        auto g = make();
        auto channels = g->protectionChannels();
        // The configured channel is good, yet the call must fail as a whole and not return that
        // channel alone.
        ASSERT_FALSE(channels);
        EXPECT_EQ(channels.error().message, c.error);
    }
    // Nothing was enabled here, so asking for the channels and being refused must not have loaded
    // rules.
    EXPECT_EQ(pf.anchor, "");
}

// The rules check each channel fully, not only its address and type.
TEST_F(GuardBootstrap, RulesUseTheFullChannelCheck) {
    // Address and type stay good, so a check of those two alone would let this channel through.
    Channel noCA = channel();
    noCA.Certificate.clear();
    EXPECT_EQ(protectionRules({noCA}, false).error().message, "повреждён сертификат центра");
    Channel ranged = channel();
    // A range needs both ends; a single port is written 443:443. The interval is valid, which
    // leaves the range as the sole defect.
    ranged.ServerPorts = {"443"};
    ranged.HopInterval = "30s";
    EXPECT_EQ(protectionRules({ranged}, false).error().message, "неверный диапазон портов");
    // The same channel without the defects passes, which ties the two refusals above to the fields
    // changed.
    EXPECT_TRUE(protectionRules({channel()}, false));
}

// The service puts these functions in place at start: a start with strict
// protection on reads and verifies its bootstrap.json with them, and checks
// the lab channel fully (it carries no CA, which the partial default let pass).
TEST(ServiceBootstrap, StartWithProtectionUsesTheVerifiedList) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs commands as other users";
    test::ServiceHarness::Options o;
    o.start = false;
    test::ServiceHarness svc(o);
    // The folder and protection.json have to be there before start(), because the service takes
    // its protection setting at start.
    std::filesystem::create_directories(svc.stateDir());
    test::writeFile(svc.stateDir() + "/protection.json", R"({"enabled":true,"active":false,"armed":false})");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    svc.setConsoleOwner(501);
    test::TestCA ca;
    test::TestBootstrap b;
    b.channelCA = ca.certPEM();
    const std::string path = svc.stateDir() + "/bootstrap.json";
    // Signed first and altered afterwards, so the envelope is well formed but the signature no
    // longer fits.
    auto changed = test::makeBootstrap(b);
    changed.body += " ";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    // The rows share one running service and one path, and nothing is removed between them. The
    // first row depends on no list having been stored yet, so it must stay first. In the last row
    // the list verifies, and the refusal moves on to the lab channel.
    const std::vector<Case> cases = {
        {"no stored list", [] {}, "open " + path + ": no such file or directory"},
        {"changed after signing", [&] { test::writeBootstrapEnvelope(path, changed); },
         "подпись начального списка не подтверждена"},
        {"verified list, lab channel without a CA", [&] { test::writeBootstrapEnvelope(path, test::makeBootstrap(b)); },
         "повреждён сертификат центра"},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto ex = svc.command(0, nlohmann::json{{"op", "start"}, {"index", 0}, {"secret", std::string(48, 'a')}});
        // The defaults given to value() are the opposite of what is expected, so a reply that
        // lacks ok, error or running fails the test instead of passing by accident.
        EXPECT_EQ(ex.reply.value("ok", true), false) << c.name << ": " << ex.raw;
        EXPECT_EQ(ex.reply.value("error", ""), c.error) << c.name;
        EXPECT_EQ(ex.reply.value("running", true), false) << c.name;
    }
}

}  // namespace
}  // namespace velor
