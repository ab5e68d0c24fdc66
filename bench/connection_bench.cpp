// The application's requests against a real user helper and system service:
// the reply to POST /connect (the service's engine start, the test-relay
// engine towards a test node) and GET /status while disconnected and while
// connected, each status through one command-socket exchange. Runs in a
// network namespace of its own as root. Reports medians and 99th percentiles
// (p50_ms/p99_ms for the start, p50_us/p99_us for the status).
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "bench/process_rig.h"
#include "tests/support/netns.h"

namespace velor::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string control;  // the user helper's control socket

double percentile(std::vector<double>& v, size_t pct) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

bool connectOnce(benchmark::State& state) {
    std::string r = exchange(control, "POST", "/connect");
    if (!replied200(r)) {
        state.SkipWithError(("POST /connect: " + r).c_str());
        return false;
    }
    return true;
}

bool stopOnce(benchmark::State& state) {
    std::string r = exchange(control, "POST", "/stop");
    if (!replied200(r)) {
        state.SkipWithError(("POST /stop: " + r).c_str());
        return false;
    }
    return true;
}

void BM_ConnectReply(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!connectOnce(state)) return;
        auto t1 = Clock::now();
        double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ms.push_back(d * 1000);
        if (!stopOnce(state)) return;
    }
    state.counters["p50_ms"] = percentile(ms, 50);
    state.counters["p99_ms"] = percentile(ms, 99);
}
BENCHMARK(BM_ConnectReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void statusLoop(benchmark::State& state) {
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::string r = exchange(control, "GET", "/status");
        auto t1 = Clock::now();
        if (!replied200(r)) {
            state.SkipWithError(("GET /status: " + r).c_str());
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(us.size()));
    state.counters["p50_us"] = percentile(us, 50);
    state.counters["p99_us"] = percentile(us, 99);
}

void BM_StatusDisconnected(benchmark::State& state) { statusLoop(state); }
BENCHMARK(BM_StatusDisconnected)->UseRealTime()->MinTime(3.0);

void BM_StatusConnected(benchmark::State& state) {
    if (!connectOnce(state)) return;
    statusLoop(state);
    stopOnce(state);
}
BENCHMARK(BM_StatusConnected)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace velor::bench

int main(int argc, char** argv) {
    if (auto why = velor::test::netnsUnavailable(); !why.empty()) {
        std::printf("connection_bench skipped: %s (it runs the service and a node in a network namespace)\n",
                    why.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    int rc = velor::test::runInNetns(
        [] {
            velor::bench::ProcessRig rig;
            if (!rig.ready()) {
                ADD_FAILURE() << rig.error;
                return;
            }
            velor::bench::control = rig.controlSocket();
            velor::bench::asUser(velor::bench::kUser, [] {
                benchmark::RunSpecifiedBenchmarks();
                return 0;
            });
        },
        900);
    benchmark::Shutdown();
    return rc;
}
