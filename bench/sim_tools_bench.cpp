// One run of a simulated Mac tool as its callers pay for it: a whole process,
// started by its fixed path under a simulated root and waited for, against
// starting /bin/true the same way, measured in one run. Each figure is the
// median wall time of a run and the mean CPU time of the child (user and
// system); the summary gives each tool's cost beyond /bin/true (goal: at most
// 1.5 ms). Lays out its own root with build/bin/macsim install-root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Tool {
    const char* label;
    std::string path;  // a fixed path of the Mac, or /bin/true
    std::vector<std::string> args;
};

const std::vector<Tool>& tools() {
    static const std::vector<Tool> all = {
        {"/bin/true", "/bin/true", {}},
        {"route", "/sbin/route", {"-n", "get", "default"}},
        {"ifconfig", "/sbin/ifconfig", {}},
        {"netstat", "/usr/sbin/netstat", {"-rn", "-f", "inet"}},
        {"scutil", "/usr/sbin/scutil", {"--dns"}},
    };
    return all;
}

struct Root {
    std::string dir;
    bool ok = false;
    Root() {
        char tmpl[] = "/tmp/velor-simbench-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string macsim = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/macsim";
        std::string cmd = "'" + macsim + "' install-root '" + dir + "' >/dev/null";
        ok = std::system(cmd.c_str()) == 0;
    }
    ~Root() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

Root& root() {
    static Root r;
    return r;
}

struct Figures {
    double medianMs = 0;
    double cpuMs = 0;
};
std::map<int, Figures> figures;

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

void BM_ToolRun(benchmark::State& state) {
    const Tool& t = tools().at(static_cast<size_t>(state.range(0)));
    state.SetLabel(t.label);
    if (!root().ok) {
        state.SkipWithError("macsim install-root failed");
        return;
    }
    std::string exe = t.path == "/bin/true" ? t.path : root().dir + t.path;
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), t.args.begin(), t.args.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    std::vector<double> walls;
    double cpu = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ) != 0) {
            state.SkipWithError("cannot start the tool");
            break;
        }
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(wall / 1e3);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the tool failed");
            break;
        }
        walls.push_back(wall);
        cpu += ms(ru.ru_utime) + ms(ru.ru_stime);
    }
    posix_spawn_file_actions_destroy(&fa);
    if (walls.empty()) return;
    std::sort(walls.begin(), walls.end());
    Figures f{walls[walls.size() / 2], cpu / static_cast<double>(walls.size())};
    figures[static_cast<int>(state.range(0))] = f;
    state.counters["median_ms"] = f.medianMs;
    state.counters["child_cpu_ms"] = f.cpuMs;
}

void toolArgs(benchmark::internal::Benchmark* b) {
    for (size_t i = 0; i < tools().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

BENCHMARK(BM_ToolRun)->Apply(toolArgs)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (figures.count(0)) {
        const Figures& base = figures[0];
        std::printf("\ncost of one run beyond /bin/true (goal <= 1.5 ms): median wall, mean CPU\n");
        for (const auto& [i, f] : figures) {
            if (i == 0) continue;
            std::printf("  %-9s %+6.2f ms  %+6.2f ms\n", tools()[static_cast<size_t>(i)].label, f.medianMs - base.medianMs,
                        f.cpuMs - base.cpuMs);
        }
    }
    return 0;
}
