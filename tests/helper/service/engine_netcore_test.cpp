// The engine's life with the real netcore on a simulated Mac of the test's own:
// its scutil, pfctl and netstat answer the DNS redirector and the guard.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "helper/app.h"
#include "helper/journal.h"
#include "platform/platform.h"
#include "helper/service/engine_owner.h"
#include "helper/tail.h"
#include "helper/tunnel/center_link.h"
#include "helper/tunnel/dns.h"
#include "helper/tunnel/guard.h"
#include "tests/netcore/client.h"
#include "tests/netcore/documents.h"
#include "tests/support/lab_channel.h"
#include "tests/support/reserved_port.h"
#include "tests/support/simnet.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

Channel netcoreLab(std::string id, std::string server) {
    return test::quicLabChannel(std::move(id), std::move(server), "node-password", "obfs-secret");
}

const std::string kNetcoreRedirect = "State:/Network/Service/velor/DNS";
const std::string kNetcoreAnchor = "com.apple/000.Velor";

class EngineWithNetcore : public ::testing::Test {
protected:
    test::SimRoot root;
    test::TempDir dir;
    ServiceApp app;
    CenterLink keep = centerLink();
    // Held for the whole test, as are the check entries' ports below.
    test::ReservedPort engineReservation, apiReservation;
    int enginePort = engineReservation.port(), apiPort = apiReservation.port();
    std::vector<test::ReservedPort> checkPorts;
    std::string secret = std::string(48, 'a');

    void SetUp() override {
        // The engine runs as an engine of this root does: with the root in its environment.
        root.writeScript("/Library/PrivilegedHelperTools/Velor/netcore",
                         "VELOR_SIM_ROOT='" + root.path() + "' exec '" + test::binDir() + "/netcore' \"$@\"");
        app.enginePath = root.host("/Library/PrivilegedHelperTools/Velor/netcore");
        app.stateDir = dir.path();
        Config cfg;
        cfg.EnginePort = enginePort;
        cfg.TrafficPort = apiPort;
        cfg.Channels = {netcoreLab("center-a", "198.51.100.7"), netcoreLab("center-b", "198.51.100.8")};
        app.cfg = std::make_shared<const Config>(cfg);
        app.log = Journal::open(dir / "logs", "daemon");
        app.engineLog = std::make_shared<EngineTail>(Journal::open(dir / "logs", "incident"));
        app.guard = std::make_shared<Guard>(
            app, dir / "protection.json",
            [this](const std::string& input, const std::vector<std::string>& args) -> Result<std::string> {
                auto r = test::runToolIn(root, "/sbin/pfctl", args, input);
                if (!r) return fail(wrap("PF", r.error()));
                if (r->status != 0) return fail("PF: exit status " + std::to_string(r->status));
                return r->out;
            },
            [this] { return trimSpace(test::runToolIn(root, "/usr/sbin/netstat", {"-anv"})->out); });
        app.dns = std::make_shared<DNSRedirector>(
            app,
            [this](const std::string& script) -> ScutilResult {
                auto r = test::runToolIn(root, "/usr/sbin/scutil", {}, script);
                if (!r) return {"", fail(r.error())};
                return {r->out, r->status == 0 ? Status{} : Status(fail("exit status " + std::to_string(r->status)))};
            },
            root.host("/usr/sbin/scutil"));
        // The provider's bootstrap adds no channels here; the list holds the provider's.
        centerLink().bootstrapChannels = [](App&) -> Result<std::vector<Channel>> { return std::vector<Channel>{}; };
        test::writeFile(dir / "foreign-vpn.json", test::foreignVpnFile());
    }
    void TearDown() override {
        stopEngine(app);
        (void)app.guard->release(true);
        app.dns.reset();
        centerLink() = keep;
    }

    // A start of the channel at index with that document and its secret.
    EngineStart start(int index, const std::string& document) { return EngineStart{index, secret, document}; }
    std::string document(bool strict, int active = 0) {
        test::SessionOptions o;
        o.active = active;
        o.channels = {test::TestChannel{}, test::TestChannel{"quic", "198.51.100.8", 443, "node-password", {}}};
        o.enginePort = enginePort;
        o.trafficPort = apiPort;
        o.secret = secret;
        o.stateDir = dir.path();
        o.strict = strict;
        auto doc = test::sessionDocument(o);
        // Check entries on ports of their own, so that tests run side by side.
        for (auto& ib : doc["inbounds"])
            if (ib.value("tag", "").rfind("check-", 0) == 0) ib["listen_port"] = checkPorts.emplace_back().port();
        return doc.dump();
    }
    bool journalHas(const std::string& prefix, const std::vector<std::string>& parts) {
        bool found = false;
        readJournalLines(dir / "logs", prefix, [&](std::string_view l) {
            bool every = true;
            for (const auto& p : parts) every = every && l.find(p) != std::string_view::npos;
            found = found || every;
        });
        return found;
    }
    // Index in the call log of the first call of tool with these arguments (and,
    // when given, input holding text) at or after from; -1 when none.
    int callIndex(const std::string& tool, const std::vector<std::string>& args, const std::string& text = "", int from = 0) {
        auto calls = root.calls();
        for (size_t i = size_t(from); i < calls.size(); ++i)
            if (calls[i].Tool == tool && calls[i].Args == args && (text.empty() || (calls[i].Input && calls[i].Input->find(text) != std::string::npos)))
                return int(i);
        return -1;
    }
};

TEST_F(EngineWithNetcore, StartRedirectsDNSSelectSwitchesStopRestoresAndLeavesNothing) {
    auto st = startEngine(app, start(0, document(false)));
    ASSERT_TRUE(st) << st.error().message;
    auto store = root.state().DynamicStore;
    ASSERT_EQ(store.count(kNetcoreRedirect), 1u);
    EXPECT_EQ(store[kNetcoreRedirect]["ServerAddresses"], sim::StoreValue::array({"203.0.113.53"}));

    auto sel = selectChannel(app, 1);
    ASSERT_TRUE(sel) << sel.error().message;
    {
        std::lock_guard lk(app.mu);
        EXPECT_EQ(app.active, 1);
    }
    EXPECT_TRUE(journalHas("daemon", {"info канал_переключён_в_ядре", "с=center-a", "на=center-b"}));
    EXPECT_EQ(selectChannel(app, 2).error().message, "канал не найден");

    stopEngine(app);
    ASSERT_TRUE(app.guard->release(false));
    EXPECT_TRUE(journalHas("daemon", {"info ядро_завершилось", "по_команде=true"}));
    auto s = root.state();
    for (const auto& [key, d] : s.DynamicStore) EXPECT_EQ(key.find("/Service/velor"), std::string::npos) << key;
    EXPECT_EQ(s.PF.Anchors.count(kNetcoreAnchor), 0u);
    EXPECT_TRUE(s.PF.References.empty());
    EXPECT_EQ(callIndex("/sbin/pfctl", {"-E"}), -1) << "protection off: the packet filter is never touched";
}

TEST_F(EngineWithNetcore, StrictProtectionArmsFirstAndOpensTheTunnelOnceOwned) {
    ASSERT_TRUE(app.guard->enable(*app.guard->protectionChannels()));
    int enabled = int(root.calls().size());
    auto st = startEngine(app, start(0, document(true)));
    ASSERT_TRUE(st) << st.error().message;

    // Armed (rules without the tunnel) before the engine ran, the tunnel line
    // loaded after the snapshot that shows the engine owning utun243.
    int arm = callIndex("/sbin/pfctl", {"-a", kNetcoreAnchor, "-f", "-"}, "block drop quick all", enabled);
    int owners = callIndex("/usr/sbin/netstat", {"-anv"}, "", enabled);
    int allow = callIndex("/sbin/pfctl", {"-a", kNetcoreAnchor, "-f", "-"}, "pass quick on utun243 all no state", enabled);
    ASSERT_GE(arm, 0);
    EXPECT_EQ(root.calls()[size_t(arm)].Input->find("utun243"), std::string::npos);
    EXPECT_GT(owners, arm);
    EXPECT_GT(allow, owners);
    auto pf = root.state().PF;
    EXPECT_NE(pf.Anchors[kNetcoreAnchor].find("pass quick on utun243 all no state\n"), std::string::npos);
    EXPECT_TRUE(app.guard->status().inForce);

    // The engine dies on its own: the Mac stays blocked, DNS comes back, the tail is kept.
    pid_t pid;
    std::shared_ptr<EngineProcess> proc;
    {
        std::lock_guard lk(app.mu);
        proc = app.cmd;
        pid = proc->pid();
    }
    ::kill(pid, SIGKILL);
    proc->waitFinished();
    pf = root.state().PF;
    EXPECT_EQ(pf.Anchors[kNetcoreAnchor].find("utun243"), std::string::npos);
    EXPECT_NE(pf.Anchors[kNetcoreAnchor].find("block drop quick all"), std::string::npos);
    EXPECT_EQ(pf.References.size(), 1u);
    EXPECT_TRUE(app.guard->status().enabled);
    EXPECT_TRUE(app.guard->status().inForce);
    EXPECT_EQ(root.state().DynamicStore.count(kNetcoreRedirect), 0u);
    EXPECT_TRUE(journalHas("daemon", {"error ядро_завершилось", "итог=\"signal: killed\"", "по_команде=false"}));
    EXPECT_TRUE(journalHas("incident", {"журнал_ядра_при_сбое", "ядро завершилось не по команде"}));

    // The operation stop then opens the Mac again, protection staying on.
    stopEngine(app);
    ASSERT_TRUE(app.guard->release(false));
    pf = root.state().PF;
    EXPECT_EQ(pf.Anchors.count(kNetcoreAnchor), 0u);
    EXPECT_TRUE(pf.References.empty());
    EXPECT_TRUE(app.guard->status().enabled);
}

TEST_F(EngineWithNetcore, AStartAfterAFailoverRunsOnTheChannelStatusNames) {
    auto inForce = [this] {
        auto r = test::httpCall(apiPort, "GET", "/proxies/net", secret);
        return nlohmann::json::parse(r.body, nullptr, false).value("now", "");
    };
    ASSERT_TRUE(startEngine(app, start(0, document(false))));
    EXPECT_EQ(inForce(), "ch0");
    // A failover switches to channel 1; the engine keeps that choice in its cache file.
    ASSERT_TRUE(selectChannel(app, 1));
    EXPECT_EQ(inForce(), "ch1");
    stopEngine(app);

    // The next start names channel 0, and so does the document's default: the
    // engine comes up on its cached ch1, and the start moves it to ch0.
    ASSERT_TRUE(startEngine(app, start(0, document(false))));
    EXPECT_EQ(inForce(), "ch0");
    {
        std::lock_guard lk(app.mu);
        EXPECT_TRUE(app.running);
        EXPECT_EQ(app.active, 0);
    }
    dump(app.engineLog.get(), "test");
    EXPECT_TRUE(journalHas("incident", {"selector net starts on ch1, restored from the cache file over its default ch0"}));
}

TEST_F(EngineWithNetcore, StrictStartRefusedWhenTheTunnelIsNotTheEngines) {
    ASSERT_TRUE(app.guard->enable(*app.guard->protectionChannels()));
    // A normal document names no utun243: the engine never owns it.
    auto st = startEngine(app, start(0, document(false)));
    EXPECT_EQ(st.error().message, "системный интерфейс защиты принадлежит другому процессу");
    std::lock_guard lk(app.mu);
    EXPECT_FALSE(app.cmd);
    EXPECT_FALSE(app.running);
    EXPECT_EQ(root.state().PF.Anchors[kNetcoreAnchor].find("utun243"), std::string::npos);
}

}  // namespace
}  // namespace velor
