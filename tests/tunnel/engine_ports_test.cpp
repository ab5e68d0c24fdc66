// The engine's loopback ports as names another local user may take first:
// nothing that carries the engine's secret goes to a listener that is not the
// engine's, and the waits for an engine's port end at once when another
// program holds it.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/fd.h"
#include "helper/app.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/meters.h"
#include "platform/platform.h"
#include "tests/support/fake_socks.h"
#include "tests/support/loopback_server.h"
#include "tests/support/port_squatter.h"
#include "tests/support/process.h"
#include "tests/support/reserved_port.h"

namespace velor {
namespace {

const std::string kPortsSecret(48, 'e');
const target kPortsTarget{"203.0.113.1", "/", "204"};

// Each way the user helper sends the engine's secret, to the engine port given.
struct SecretCarrier {
    const char* name;
    std::function<Status(int port, const engineHolder& engine)> send;
};

std::vector<SecretCarrier> carriers() {
    return {
        {"the health probe",
         [](int port, const engineHolder& e) -> Status {
             auto took = ask(port, kPortsSecret, kPortsTarget, e);
             if (!took) return fail(took.error());
             return {};
         }},
        {"the speed check",
         [](int port, const engineHolder& e) -> Status {
             speedTarget t{"speed.test.velor.example", 443};
             auto bps = speedCheckThrough(t, port, kPortsSecret, e);
             if (!bps) return fail(bps.error());
             return {};
         }},
        {"the traffic stream",
         [](int port, const engineHolder& e) -> Status {
             UserApp app;
             app.running = true;
             app.enginePid = e.pid;
             return readTraffic(app, port, kPortsSecret, {});
         }},
    };
}

TEST(EnginePorts, NothingCarryingTheSecretGoesToAnotherUsersListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener belongs to another user";
    test::PortSquatter squatter(502);
    ASSERT_NE(squatter.port(), 0);
    const auto all = carriers();
    for (const auto& c : all) {
        for (const engineHolder& e : {engineHolder{}, engineHolder{0, squatter.pid()}}) {
            Status st = c.send(squatter.port(), e);
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message, portTakenText(squatter.port())) << c.name;
        }
    }
    auto haul = squatter.finish();
    EXPECT_EQ(haul.accepted, 2 * all.size()) << "each one connected";
    EXPECT_EQ(haul.bytes, "") << "and sent nothing";
    EXPECT_EQ(portTakenText(24080), "локальный порт 24080 занят другой программой");
}

// Listeners any user may open in ways a plain lookup can miss: bound to the
// loopback device, or holding connections back until data comes. Each is
// found as the other user's, and nothing carrying the secret goes there.
TEST(EnginePorts, AnotherUsersListenerOfEveryKindIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener belongs to another user";
    struct Case {
        const char* name;
        test::PortSquatter::Kind kind;
    } cases[] = {
        {"deferred accept", {.deferAccept = true}},
        {"on device lo", {.onLoopbackDevice = true}},
        {"0.0.0.0 on device lo", {.anyAddress = true, .onLoopbackDevice = true}},
        {"on device lo, deferred accept", {.onLoopbackDevice = true, .deferAccept = true}},
    };
    const auto all = carriers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PortSquatter squatter(502, 0, c.kind);
        ASSERT_NE(squatter.port(), 0);

        // Root connects, as the service does: the other end is the listener's user's.
        Fd conn(test::dialLoopbackPort(squatter.port()));
        ASSERT_GE(conn.get(), 0);
        auto peer = platform::loopbackPeerUID(conn.get());
        ASSERT_TRUE(peer) << peer.error().message;
        EXPECT_EQ(*peer, 502u);
        Status vouched = vouchEngineConnection(conn.get(), squatter.port(), engineHolder{});
        ASSERT_FALSE(vouched);
        EXPECT_EQ(vouched.error().message, portTakenText(squatter.port()));
        conn.reset();

        auto holder = holderOfPort(squatter.port(), engineHolder{});
        ASSERT_TRUE(holder) << holder.error().message;
        EXPECT_EQ(*holder, portHolder::another);
        for (const auto& carrier : all) {
            Status st = carrier.send(squatter.port(), engineHolder{});
            ASSERT_FALSE(st) << carrier.name;
            EXPECT_EQ(st.error().message, portTakenText(squatter.port())) << carrier.name;
        }
        EXPECT_EQ(squatter.finish().bytes, "") << "nothing was sent";
    }
}

// A listener of root, as the service's engine is, but of another process than
// the one the service reports, is not the engine either.
TEST(EnginePorts, TheReportedEngineAndNoOtherProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "the engine's listeners are root's";
    test::FakeSocks socks;
    struct Case {
        const char* name;
        engineHolder engine;
        bool sent;
    } cases[] = {
        {"the process the service reports", {0, ::getpid()}, true},
        {"no process reported: any of root's", {0, 0}, true},
        {"another process reported", {0, 1}, false},
        {"an engine of another user", {502, 0}, false},
    };
    int sent = 0;
    for (const auto& c : cases) {
        auto took = ask(socks.port(), "secret", kPortsTarget, c.engine);
        EXPECT_EQ(took.has_value(), c.sent) << c.name << ": " << (took ? "" : took.error().message);
        if (!c.sent) {
            ASSERT_FALSE(took) << c.name;
            EXPECT_EQ(took.error().message, portTakenText(socks.port())) << c.name;
        }
        sent += c.sent;
        EXPECT_EQ(socks.connects(), sent) << c.name << ": a refused probe asks nothing";
    }

    UserApp app;
    app.running = true;
    app.enginePid = 1;
    test::LoopbackServer api([](int) {});
    Status st = readTraffic(app, api.port(), kPortsSecret, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, portTakenText(api.port()));
    EXPECT_EQ(serviceEngine(app).pid, 1);
    EXPECT_EQ(serviceEngine(app).uid, 0u);
}

// The waits for an engine: a listener of another program fails them at once
// (the manual clock never moves, so a wait that slept would never end), one of
// the engine's own user passes, nothing there is no answer yet.
TEST(EnginePorts, WaitsEndAtOnceWhenAnotherProgramHoldsAPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener belongs to another user";
    test::PortSquatter squatter(502);
    ASSERT_NE(squatter.port(), 0);
    test::ReservedPort free;
    test::LoopbackServer own([](int) {});
    ManualClock clock;
    ScopedClock installed(clock);

    std::atomic<bool> done{false};
    Status single, pair, mine;
    std::thread waits([&] {
        single = waitPort(squatter.port(), std::chrono::seconds(8));
        // Only the second port is taken: the entry's wait ends all the same.
        pair = waitEnginePorts({free.port(), squatter.port()}, engineHolder{0, ::getpid()}, std::chrono::seconds(8));
        mine = waitPort(own.port(), std::chrono::seconds(8));
        done = true;
    });
    bool ended = test::within(std::chrono::seconds(20), [&] { return done.load(); });
    if (!ended) clock.advance(std::chrono::seconds(10));  // lets a wrong wait end, so that the thread can go
    waits.join();
    ASSERT_TRUE(ended) << "a wait slept";
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, portTakenText(squatter.port()));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, portTakenText(squatter.port()));
    EXPECT_TRUE(mine) << mine.error().message;

    auto nobody = holderOfPort(free.port(), {});
    ASSERT_TRUE(nobody) << nobody.error().message;
    EXPECT_EQ(*nobody, portHolder::nobody);
    EXPECT_EQ(squatter.finish().accepted, 0u) << "not even dialled";
}

}  // namespace
}  // namespace velor
