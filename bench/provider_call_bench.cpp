// One provider call as the account client makes it: a fresh private engine
// (netcore in test-relay mode), the SOCKS handshake, TLS 1.3 pinned to the
// fake provider's key, GET /v1/plans through a test node on a far host, and
// the session's close. Runs in a network namespace of its own, so it needs
// root. Reports the whole call and its three stages (open_ms, call_ms,
// close_ms) as medians, and beside it how soon a private engine listens once
// started (listen_ms), looked at every millisecond: what the readiness wait
// could see at best.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "helper/account/bootstrap.h"
#include "helper/account/center_session.h"
#include "helper/tunnel/child.h"
#include "helper/tunnel/engine.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/fake_provider.h"
#include "tests/support/far_node.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/provider_network.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The fake provider behind one trial node on a far host, as the account tests set it up.
struct World {
    test::TempDir work;
    test::TempDir tmp;
    test::TestCA ca;
    test::FakeProvider api{test::farProvider({"one"})};
    test::TestBootstrap signedList;
    bootstrap list;
    std::vector<std::unique_ptr<test::FarHost>> nodes;
    std::string token;
    std::string error;
    const std::string engine = test::binDir() + "/netcore";

    World() {
        setenv("TMPDIR", tmp.path().c_str(), 1);
        setenv("NETCORE_TEST_RELAY", "1", 1);
        test::TestBootstrapNode one;
        one.nodeID = "one";
        one.address = test::farNodeAddress(0);
        one.guestPassword = "guest-one";
        signedList.channelCA = ca.certPEM();
        signedList.fingerprint = api.fingerprint();
        signedList.nodes = {one};
        auto decoded = decodeBootstrap(signedList.body());
        if (!decoded) {
            error = "the test list does not decode: " + decoded.error().message;
            return;
        }
        list = *decoded;
        api.setProfile(test::profileNodesFrom({one}, "personal-password"), signedList.channelCA);
        token = api.signIn("user@example.com");
        nodes = test::startProviderNodes(api, {{"one", {"guest-one", "personal-password"}}}, work.path());
        if (nodes.empty() || !nodes[0]) error = "the test node did not start";
    }
};

World* world = nullptr;

// The trial node's channel from the world's list; nothing, with the benchmark
// skipped and why, when the world did not come up or lists no such channel.
std::optional<Channel> trialChannelOrSkip(benchmark::State& state) {
    if (!world || !world->error.empty()) {
        state.SkipWithError(world ? world->error.c_str() : "no provider");
        return std::nullopt;
    }
    auto channel = trialCenterChannel(world->list);
    if (!channel) {
        state.SkipWithError(channel.error().message.c_str());
        return std::nullopt;
    }
    return *channel;
}

void BM_ProviderCall(benchmark::State& state) {
    auto channel = trialChannelOrSkip(state);
    if (!channel) return;
    std::vector<double> open, call, close, whole;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto s = openCenterChannelSession({}, world->engine, world->list, *channel);
        auto t1 = Clock::now();
        if (!s) {
            state.SkipWithError(s.error().message.c_str());
            return;
        }
        auto r = centerRequest({}, *s, "GET", "/v1/plans", world->token, nullptr);
        auto t2 = Clock::now();
        if (!r) {
            state.SkipWithError((r.error().message + "\n" + s->engineOutput()).c_str());
            return;
        }
        benchmark::DoNotOptimize(r->data());
        s->Close();
        auto t3 = Clock::now();
        open.push_back(ms(t1 - t0));
        call.push_back(ms(t2 - t1));
        close.push_back(ms(t3 - t2));
        whole.push_back(ms(t3 - t0));
    }
    state.counters["median_ms"] = median(whole);
    state.counters["open_ms"] = median(open);
    state.counters["call_ms"] = median(call);
    state.counters["close_ms"] = median(close);
}
BENCHMARK(BM_ProviderCall)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

bool listens(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void BM_PrivateEngineListens(benchmark::State& state) {
    auto channel = trialChannelOrSkip(state);
    if (!channel) return;
    test::TempDir dir;
    std::vector<double> listen;
    for (auto _ : state) {
        auto port = freeLoopbackPort();
        auto config = port ? guestEngineConfig(*channel, *port, std::string(48, 'a'), "en0") : Result<std::string>(port.error());
        if (!config) {
            state.SkipWithError(config.error().message.c_str());
            return;
        }
        const std::string path = dir.path() + "/api.json";
        std::ofstream(path, std::ios::trunc) << *config;
        auto t0 = Clock::now();
        auto child = spawnEngineChild(world->engine, path);
        if (!child) {
            state.SkipWithError(child.error().message.c_str());
            return;
        }
        bool up = false;
        while (!(up = listens(*port)) && Clock::now() - t0 < std::chrono::seconds(8))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto t1 = Clock::now();
        ::kill(child->pid, SIGKILL);
        waitChild(child->pid);
        if (child->out >= 0) ::close(child->out);
        if (!up) {
            state.SkipWithError("the engine did not listen within 8 s");
            return;
        }
        listen.push_back(ms(t1 - t0));
    }
    state.counters["listen_ms"] = median(listen);
}
BENCHMARK(BM_PrivateEngineListens)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace velor

int main(int argc, char** argv) {
    if (auto why = velor::test::netnsUnavailable(); !why.empty()) {
        std::printf("provider_call_bench skipped: %s (it runs the provider in a network namespace)\n", why.c_str());
        return 0;
    }
    // The simulated Mac names en0 as the uplink the private engine binds its channel to.
    velor::test::processSimRoot();
    benchmark::Initialize(&argc, argv);
    int rc = velor::test::runInNetns(
        [] {
            velor::World w;
            if (!w.error.empty()) ADD_FAILURE() << w.error;
            velor::world = &w;
            benchmark::RunSpecifiedBenchmarks();
            velor::world = nullptr;
        },
        600);
    benchmark::Shutdown();
    return rc;
}
