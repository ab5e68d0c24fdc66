// GET /status on the control socket against a running system service: every
// request does one command-socket exchange, as the application's poll does.
// Reports requests per second and the 99th-percentile latency (p99_us).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/app.h"
#include "helper/net/http_server.h"
#include "helper/user/control.h"
#include "platform/platform.h"

// Times GET /status round trips over a Unix socket whose server runs on a thread of the benchmark
// process, while the system service runs as a child process. Rig's constructor brings the parts up
// in a fixed order and leaves the first failure in error; the benchmark checks that and one sample
// reply before it starts timing. All parts share one simulated root, which main creates first,
// each Rig reuses and main deletes after the last benchmark.
extern char** environ;

namespace {

// readlink adds no terminator, so one byte of the buffer is held back for it. If the link cannot
// be read, the result is a path relative to the working directory.
std::string binDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "build/bin";
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path().string();
}

// The pointers borrow from argv, which outlives the call. The child inherits environ, and with it
// the VELOR_SIM_ROOT that benchRoot has set, so benchRoot must run before this.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// Polls up to 100 times, 50 ms apart, so it gives up after about 5 seconds.
bool waitForSocket(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Reads until the server closes the connection, so the reply needs no length parsing. A failed
// connect or short send gives an empty string. The path and its terminator must fit in sun_path.
std::string getStatus(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        static const char req[] =
            "GET /status HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
        if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
            char buf[8192];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// The simulated root of the whole run: the platform reads it once per process.
std::string benchRoot() {
    // The static initializer runs once, so later calls return the same directory and the variable
    // is set before the first caller gets the path.
    static const std::string root = [] {
        char tmpl[] = "/tmp/velor-bench-XXXXXX";
        std::string r = ::mkdtemp(tmpl);
        ::setenv("VELOR_SIM_ROOT", r.c_str(), 1);
        return r;
    }();
    return root;
}

struct Rig {
    std::string root;
    pid_t service = -1;
    velor::UserApp app;
    std::unique_ptr<velor::http::Router> router;
    std::unique_ptr<velor::http::Server> server;
    std::thread th;
    std::string sock;
    std::string error;

    Rig() {
        root = benchRoot();
        std::string bin = binDir();
        // The install has to finish before the service starts on the same root, hence the wait.
        pid_t sim = spawn({bin + "/macsim", "install-root", root});
        int st = 0;
        if (sim > 0) ::waitpid(sim, &st, 0);
        std::ofstream(root + "/channels.json")
            << R"({"channels":[{"id":"b-1","name":"Один","type":"tls","server":"127.0.0.1","port":1}]})";
        service = spawn({bin + "/helper-test", "-daemon", "-defaults", root + "/channels.json", "-engine",
                         bin + "/netcore"});
        if (service < 0 || !waitForSocket(root + "/var/run/velor.sock")) {
            error = "the system service did not start";
            return;
        }
        if (velor::platform::root() != root) {
            error = "the platform root was read before the bench set it";
            return;
        }
        app.stateDir = root;
        app.autoFailover = true;
        app.checks = std::make_shared<velor::CheckLimiter>();
        app.setChannels({});
        sock = root + "/control.sock";
        // The listening socket is made before the thread starts, so a failure can still be
        // reported through error.
        auto fd = velor::listenControl(sock);
        if (!fd) {
            error = fd.error().message;
            return;
        }
        router = std::make_unique<velor::http::Router>();
        velor::registerControlRoutes(app, *router);
        server = std::make_unique<velor::http::Server>(router->handler());
        int lfd = fd->release();
        th = std::thread([this, lfd] { (void)server->serve(lfd); });
    }
    // Also runs after a constructor that returned early, so each part is checked first. The server
    // stops before the service its routes ask.
    ~Rig() {
        if (server) server->stop();
        if (th.joinable()) th.join();
        if (service > 0) {
            ::kill(service, SIGTERM);
            int st = 0;
            ::waitpid(service, &st, 0);
        }
    }
};

void BM_ControlStatus(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; each
    // call builds and tears down its own Rig.
    Rig rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    // Without this check, quick error replies would be timed as if they were real statuses.
    std::string first = getStatus(rig.sock);
    if (first.rfind("HTTP/1.0 200 OK", 0) != 0 || first.find("\"helper\":true") == std::string::npos) {
        state.SkipWithError(("GET /status did not reflect the service: " + first).c_str());
        return;
    }
    std::vector<double> micros;
    micros.reserve(100000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string r = getStatus(rig.sock);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
    if (!micros.empty()) {
        // With 200 samples the index is 198, the second largest; with 100 it is 99, the largest.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        state.counters["p50_us"] = micros[micros.size() / 2];
    }
}
// Most of the waiting is for other threads and processes, which this thread's CPU time would not
// show.
BENCHMARK(BM_ControlStatus)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchRoot();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(benchRoot(), ec);
    return 0;
}
