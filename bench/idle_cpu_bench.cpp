// Idle cost of the system service and the user helper, disconnected: first
// with nothing asking (quiet), then with the application's one-second poll of
// GET /status, GET /account/status and GET /updates/status. Each phase lasts
// 30 seconds unless given: idle_cpu_bench [seconds]. Runs in a network
// namespace of its own as root.
//
// Per process it prints its own CPU time as a share of one core (all its
// threads, ended ones included; /proc counts it in 10 ms ticks), the part of
// it spent by its long-lived threads (those alive at both ends of the phase,
// to the nanosecond), the CPU of the tools it ran and waited for, and how
// often its long-lived threads woke (their context switches).
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bench/process_rig.h"
#include "tests/support/netns.h"

namespace velor::bench {
namespace {

struct Sample {
    double ownSeconds = 0;                  // utime + stime
    double childSeconds = 0;                // cutime + cstime
    std::map<long, long long> switches;     // context switches per thread now alive
    std::map<long, long long> runNanos;     // time on a CPU per thread now alive
};

long long switchesOf(pid_t pid, long tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    long long n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return n;
}

long long runNanosOf(pid_t pid, long tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

Sample sample(pid_t pid) {
    Sample s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) {
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f;
        std::string x;
        while (fields >> x) f.push_back(x);
        // Fields 14 to 17 of the file (utime, stime, cutime, cstime), counted here from its third.
        if (f.size() > 14) {
            const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
            s.ownSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
            s.childSeconds = (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
        }
    }
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            long tid = std::atol(e->d_name);
            s.switches[tid] = switchesOf(pid, tid);
            s.runNanos[tid] = runNanosOf(pid, tid);
        }
        ::closedir(d);
    }
    return s;
}

void report(const char* phase, const char* who, const Sample& before, const Sample& after, double seconds) {
    long long woke = 0, ran = 0;
    for (const auto& [tid, n] : after.switches) {
        auto was = before.switches.find(tid);
        if (was != before.switches.end()) woke += n - was->second;
    }
    for (const auto& [tid, ns] : after.runNanos) {
        auto was = before.runNanos.find(tid);
        if (was != before.runNanos.end()) ran += ns - was->second;
    }
    std::printf("%-7s %-12s own %.3f %% of a core (long-lived threads %.4f %%), tools %.3f %%, "
                "long-lived threads woke %.1f times a second\n",
                phase, who, 100 * (after.ownSeconds - before.ownSeconds) / seconds, 100 * (ran / 1e9) / seconds,
                100 * (after.childSeconds - before.childSeconds) / seconds, static_cast<double>(woke) / seconds);
}

void measure(ProcessRig& rig, const char* phase, double seconds, bool poll) {
    const pid_t svc = rig.servicePID(), user = rig.userHelperPID();
    Sample s0 = sample(svc), u0 = sample(user);
    auto t0 = std::chrono::steady_clock::now();
    if (poll) {
        const std::string control = rig.controlSocket();
        int rc = asUser(kUser, [&] {
            auto next = std::chrono::steady_clock::now();
            const auto end = next + std::chrono::duration<double>(seconds);
            while (next < end) {
                for (const char* route : {"/status", "/account/status", "/updates/status"})
                    if (!replied200(exchange(control, "GET", route))) return 1;
                next += std::chrono::seconds(1);
                std::this_thread::sleep_until(next);
            }
            return 0;
        });
        if (rc != 0) ADD_FAILURE() << "a poll was not answered with 200";
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Sample s1 = sample(svc), u1 = sample(user);
    report(phase, "service", s0, s1, took);
    report(phase, "user helper", u0, u1, took);
}

}  // namespace
}  // namespace velor::bench

int main(int argc, char** argv) {
    if (auto why = velor::test::netnsUnavailable(); !why.empty()) {
        std::printf("idle_cpu_bench skipped: %s (it runs the service and a node in a network namespace)\n",
                    why.c_str());
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: idle_cpu_bench [seconds]\n");
        return 2;
    }
    return velor::test::runInNetns(
        [seconds] {
            velor::bench::ProcessRig rig;
            if (!rig.ready()) {
                ADD_FAILURE() << rig.error;
                return;
            }
            // Start-up work (first syncs, scans) settles before anything is counted.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::printf("own and tools CPU counted in 10 ms ticks: +-%.3f %% over %.0f s; long-lived threads to the nanosecond\n",
                        100 * 0.01 / seconds, seconds);
            velor::bench::measure(rig, "quiet", seconds, false);
            velor::bench::measure(rig, "polled", seconds, true);
        },
        static_cast<int>(2 * seconds) + 300);
}
