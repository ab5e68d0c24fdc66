// System DNS redirection against the simulated Mac's scutil.
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/app.h"
#include "helper/journal.h"
#include "platform/platform.h"
#include "helper/tunnel/dns.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

// The stand-in scutil of a simulated root of the test's own; the rest of this
// test program keeps the machine's root.
ScutilRunner scutilOf(const test::SimRoot& root) {
    // The path is copied into the lambda, so the runner keeps no reference to the root.
    return [path = root.host("/usr/sbin/scutil")](const std::string& script) -> ScutilResult {
        platform::ToolRun run;
        run.path = path;
        run.input = script;
        // Error text joins the output, which is how a failing tool's message reaches the journal.
        run.mergeErr = true;
        auto r = platform::runTool(run);
        if (!r) return {"", fail(r.error())};
        // A tool that ran but failed keeps its output beside the error, for example "exit status
        // 1" with the message it printed. One that could not be run has only the error.
        if (r->status != 0) return {r->out, fail("exit status " + std::to_string(r->status))};
        return {r->out, {}};
    };
}

const std::string kRedirect = "State:/Network/Service/velor/DNS";
// Stands for a service of someone else: the redirector may read and mirror its keys but must leave
// them as they are.
const std::string kWifi = "8B1F0A39-2C6E-4B9A-9C67-3D1E5F0A1B2C";

// Builds an entry as another service would publish it. Its SearchDomains come back in our mirror
// as SupplementalMatchDomains.
sim::StoreDict splitDNS(std::vector<std::string> servers, std::vector<std::string> domains) {
    return {{"ServerAddresses", sim::StoreValue::array(std::move(servers))},
            {"SearchDomains", sim::StoreValue::array(std::move(domains))}};
}

// Runs a DNSRedirector against the dynamic store of a simulated root. Tests change the store with
// root.modify, call apply, start or stop, and then check three traces: the store itself, the
// scripts recorded in root.calls() and the journal.
class SystemDNS : public ::testing::Test {
protected:
    test::SimRoot root;
    test::TempDir logs;
    ServiceApp app;
    std::unique_ptr<DNSRedirector> dns;

    void SetUp() override {
        app.log = Journal::open(logs.path(), "daemon");
        // scutil is given twice: the runner executes the scripts, and the bare path is for the
        // watcher, which can therefore fail on its own.
        dns = std::make_unique<DNSRedirector>(app, scutilOf(root), root.host("/usr/sbin/scutil"));
    }
    // The redirector goes first, while the app, journal folder and root it was given still exist.
    void TearDown() override { dns.reset(); }

    // Returns a copy, so a map kept in a test goes stale with the next apply() or stop() and has
    // to be fetched again.
    std::map<std::string, sim::StoreDict> store() { return root.state().DynamicStore; }
    // Counts scripts that change the store, not single commands: one script with several set and
    // remove lines adds 1, and one that only lists or shows adds 0.
    int scutilWrites() {
        int n = 0;
        for (const auto& c : root.calls())
            n += c.Tool == "/usr/sbin/scutil" && c.Input &&
                 (c.Input->find("set ") != std::string::npos || c.Input->find("remove ") != std::string::npos);
        return n;
    }
    std::vector<std::string> journal() {
        std::vector<std::string> out;
        readJournalLines(logs.path(), "daemon", [&](std::string_view l) { out.emplace_back(l); });
        return out;
    }
    // Counts the lines that contain the part, however often it occurs in each.
    int count(const std::string& part) {
        int n = 0;
        for (const auto& l : journal()) n += l.find(part) != std::string::npos;
        return n;
    }
    // Everything the service sent to scutil.
    std::string scripts() {
        std::string all;
        for (const auto& c : root.calls())
            if (c.Tool == "/usr/sbin/scutil" && c.Input) all += *c.Input;
        return all;
    }
};

TEST_F(SystemDNS, OnlyTheRedirectionWithoutSplitDNS) {
    // This service has addresses but no search domains, so there is nothing to split off and no
    // mirror is expected.
    root.modify([](sim::State& s) { s.DynamicStore["State:/Network/Service/" + kWifi + "/DNS"] = {{"ServerAddresses", sim::StoreValue::array({"192.168.1.1"})}}; });
    dns->apply();
    auto s = store();
    ASSERT_EQ(s.count(kRedirect), 1u);
    EXPECT_EQ(s[kRedirect]["ServerAddresses"], sim::StoreValue::array({"203.0.113.53"}));
    EXPECT_EQ(s[kRedirect]["SupplementalMatchDomains"], sim::StoreValue::array({""}));
    EXPECT_EQ(count("info dns_системы записи=velor"), 1);

    // Nothing changed: the store is read again, nothing written, no line.
    int writes = scutilWrites();
    // Guards against rewriting on every pass: an apply that finds its entries already right must
    // leave both the store and the journal alone.
    dns->apply();
    EXPECT_EQ(scutilWrites(), writes);
    // The trailing space keeps the dns_системы_возвращён and dns_системы_не_настроен lines out of
    // the count.
    EXPECT_EQ(count("dns_системы "), 1);
}

TEST_F(SystemDNS, SplitEntriesAreMirroredAndFollowed) {
    root.modify([](sim::State& s) {
        // The same service id under both State: and Setup:, with different servers. Each must get
        // a mirror of its own, which is why the mirror keys carry via-state or via-setup before
        // the id.
        s.DynamicStore["State:/Network/Service/" + kWifi + "/DNS"] = splitDNS({"10.0.0.53"}, {"corp.example"});
        s.DynamicStore["Setup:/Network/Service/" + kWifi + "/DNS"] = splitDNS({"10.0.0.54"}, {"corp.example", "lab"});
    });
    dns->apply();
    auto s = store();
    const std::string viaState = "State:/Network/Service/velor-via-state-" + kWifi + "/DNS";
    const std::string viaSetup = "State:/Network/Service/velor-via-setup-" + kWifi + "/DNS";
    ASSERT_EQ(s.count(viaState), 1u);
    ASSERT_EQ(s.count(viaSetup), 1u);
    EXPECT_EQ(s[viaState]["ServerAddresses"], sim::StoreValue::array({"10.0.0.53"}));
    EXPECT_EQ(s[viaState]["SupplementalMatchDomains"], sim::StoreValue::array({"corp.example"}));
    EXPECT_EQ(s[viaSetup]["SupplementalMatchDomains"], sim::StoreValue::array({"corp.example", "lab"}));
    EXPECT_EQ(count("записи=velor,velor-via-setup-" + kWifi + ",velor-via-state-" + kWifi), 1);

    // When the source entry goes, the next apply() must take back its mirror and keep the one
    // whose source is still there.
    root.modify([](sim::State& s) { s.DynamicStore.erase("Setup:/Network/Service/" + kWifi + "/DNS"); });
    dns->apply();
    s = store();
    EXPECT_EQ(s.count(viaSetup), 0u);
    EXPECT_EQ(s.count(viaState), 1u);
}

// Values of other services end up in scripts run as root: only well-formed
// addresses, names and service ids get there.
TEST_F(SystemDNS, MalformedValuesOfOtherServicesStayOut) {
    root.modify([](sim::State& s) {
        // Filtering is by value, not by entry: one of the two addresses and one of the three
        // domains are well-formed, so the mirror is still made, with just those.
        s.DynamicStore["State:/Network/Service/GOOD/DNS"] =
            splitDNS({"10.0.0.53", "10.0.0.9 remove State:/Network/Global/DNS"}, {"corp.example", "x\" y", "a;b"});
        // A space in the id would split the key into two words of a script, so this service must
        // not even be asked for.
        s.DynamicStore["State:/Network/Service/bad id/DNS"] = splitDNS({"10.0.0.1"}, {"evil.example"});
        // No valid domain is left after filtering, and an entry without domains gets no mirror
        // although its address is fine.
        s.DynamicStore["State:/Network/Service/NODOMAINS/DNS"] = splitDNS({"10.0.0.2"}, {"-"});
        // The target of the remove command hidden in GOOD's second address; it must still be there
        // afterwards.
        s.DynamicStore["State:/Network/Global/DNS"] = {{"ServerAddresses", sim::StoreValue::array({"1.1.1.1"})}};
    });
    dns->apply();
    auto s = store();
    const std::string good = "State:/Network/Service/velor-via-state-GOOD/DNS";
    ASSERT_EQ(s.count(good), 1u);
    EXPECT_EQ(s[good]["ServerAddresses"], sim::StoreValue::array({"10.0.0.53"}));
    EXPECT_EQ(s[good]["SupplementalMatchDomains"], sim::StoreValue::array({"corp.example"}));
    EXPECT_EQ(s.count("State:/Network/Global/DNS"), 1u);
    for (const auto& [key, d] : s) EXPECT_EQ(key.find("velor-via-state-bad"), std::string::npos) << key;
    EXPECT_EQ(s.count("State:/Network/Service/velor-via-state-NODOMAINS/DNS"), 0u);
    // The scripts are checked as well as the store, since a stray command could have been sent
    // without leaving a trace there.
    std::string sent = scripts();
    EXPECT_EQ(sent.find("show State:/Network/Service/bad id/DNS"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("remove State:/Network/Global"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("evil"), std::string::npos) << sent;
}

TEST_F(SystemDNS, StopRemovesWhatTheStoreHoldsOfOurs) {
    root.modify([](sim::State& s) {
        // Put in by hand, so the redirector has no record of them: stop() has to recognise its
        // entries by their keys in the store. The mirror for OLD has no source service any more,
        // and must go all the same.
        s.DynamicStore[kRedirect] = splitDNS({"203.0.113.53"}, {""});
        s.DynamicStore["State:/Network/Service/velor-via-state-OLD/DNS"] = splitDNS({"10.0.0.53"}, {"corp.example"});
        s.DynamicStore["State:/Network/Service/" + kWifi + "/DNS"] = splitDNS({"192.168.1.1"}, {"home"});
    });
    dns->stop();  // a fresh service, as after a crash: nothing written by this one
    auto s = store();
    EXPECT_EQ(s.count(kRedirect), 0u);
    EXPECT_EQ(s.count("State:/Network/Service/velor-via-state-OLD/DNS"), 0u);
    EXPECT_EQ(s.count("State:/Network/Service/" + kWifi + "/DNS"), 1u);
    EXPECT_EQ(count("info dns_системы_возвращён"), 1);
    dns->stop();
    // The count covers both calls, so it stays at 1 when the second stop() adds no line.
    EXPECT_EQ(count("dns_системы_возвращён"), 1) << "nothing found, nothing journalled";
}

// A service id of up to 128 characters passes the key check; its mirror key is
// longer than that and must still be taken back, by this run and by the next.
TEST_F(SystemDNS, MirrorsOfLongServiceIdsAreRemoved) {
    // 119 + 1 = 120 characters, within the limit of 128. The mirror puts the 16 characters of
    // "velor-via-state-" before it, which makes 136, so a check that applied the same limit to our
    // own keys would leave the mirror behind.
    const std::string id = std::string(119, 'F') + "1";
    const std::string mirror = "State:/Network/Service/velor-via-state-" + id + "/DNS";
    root.modify([&](sim::State& s) { s.DynamicStore["State:/Network/Service/" + id + "/DNS"] = splitDNS({"10.0.0.53"}, {"corp.example"}); });
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "removed by the next run" : "removed by stop");
        dns->apply();
        ASSERT_EQ(store().count(mirror), 1u);
        // The new object has no memory of what the earlier one wrote, as after a restart of the
        // service.
        if (restarted) dns = std::make_unique<DNSRedirector>(app, scutilOf(root), root.host("/usr/sbin/scutil"));
        dns->stop();
        auto s = store();
        EXPECT_EQ(s.count(mirror), 0u);
        EXPECT_EQ(s.count(kRedirect), 0u);
        EXPECT_EQ(s.count("State:/Network/Service/" + id + "/DNS"), 1u);
    }
}

TEST_F(SystemDNS, WatcherReappliesOnChanges) {
    ASSERT_TRUE(dns->start());
    EXPECT_TRUE(dns->active());
    // Checked without waiting: the first entries must be in the store by the time start() returns,
    // whatever the watcher does later.
    ASSERT_EQ(store().count(kRedirect), 1u);
    const std::string mirror = "State:/Network/Service/velor-via-state-VPN1/DNS";
    // The watcher begins watching a moment after the start: the other service's
    // entry is written again until the watcher has seen it and the mirror is there.
    for (int i = 0; i < 2000 && store().count(mirror) == 0; ++i) {
        root.modify([i](sim::State& s) {
            // The last number runs from 1 to 200 and starts over, so each write differs from the
            // one before and counts as a change to a watcher.
            s.DynamicStore["State:/Network/Service/VPN1/DNS"] = splitDNS({"10.8.0." + std::to_string(1 + i % 200)}, {"vpn.example"});
        });
        ::usleep(10000);
    }
    ASSERT_EQ(store().count(mirror), 1u);
    EXPECT_EQ(store()[mirror]["SupplementalMatchDomains"], sim::StoreValue::array({"vpn.example"}));
    // Must end the watching as well as remove the entries, since a watcher still at work could
    // write them back.
    dns->stop();
    EXPECT_FALSE(dns->active());
    auto s = store();
    EXPECT_EQ(s.count(kRedirect), 0u);
    EXPECT_EQ(s.count(mirror), 0u);
    EXPECT_EQ(s.count("State:/Network/Service/VPN1/DNS"), 1u);
}

TEST_F(SystemDNS, FailingScutilIsJournalledAndRetried) {
    // Makes the simulated scutil exit with 1 and print this message, whatever it is asked.
    root.modify([](sim::State& s) { s.ToolOverrides.push_back({"/usr/sbin/scutil", {}, 1, "", "scutil: store unavailable\n"}); });
    dns->apply();
    EXPECT_EQ(store().count(kRedirect), 0u);
    // The expected text stops before the closing quote, because the message ends in a newline
    // whose form in the journal is not the point here.
    EXPECT_EQ(count("error dns_системы_не_настроен ошибка=\"exit status 1\" вывод=\"scutil: store unavailable"), 1);
    root.modify([](sim::State& s) { s.ToolOverrides.clear(); });
    // A failed pass must not be remembered as done, or this apply() would see nothing to do and
    // the entry would stay missing.
    dns->apply();
    EXPECT_EQ(store().count(kRedirect), 1u);
}

TEST_F(SystemDNS, WatcherThatCannotStartLeavesTheEntriesWritten) {
    // The runner works and only the watcher's path is wrong, so the entries can be written while
    // the watching cannot begin. The fixture's own redirector stays idle.
    DNSRedirector noWatch(app, scutilOf(root), "/nonexistent/scutil");
    // True despite the failed watcher: the redirection is in place, and only later changes go
    // unnoticed.
    ASSERT_TRUE(noWatch.start());
    EXPECT_EQ(store().count(kRedirect), 1u);
    EXPECT_EQ(count("error dns_слежение_не_запущено"), 1);
    // Has to remove the entries even though there is no watcher to end.
    noWatch.stop();
    EXPECT_EQ(store().count(kRedirect), 0u);
}

}  // namespace
}  // namespace velor
