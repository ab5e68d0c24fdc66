// The application's own cost while nothing happens: the system service in a
// fresh simulated Mac, the application on Qt's offscreen platform with a
// bundle of two demo channels, disconnected, polling its user helper once a
// second. After a settling time it reads the CPU time (user and system) of
// the application, of the user helper it started and of the service over a
// window, and the application's resident memory at the end, measured in one
// run. Goals for the application: at most 0.5 % of a core and below 60 MiB.
//
//   app_idle_bench [--seconds N] [--settle N]   (defaults 30 and 8)
//
// Runs build/bin/velor, helper, netcore and macsim from beside itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
}

// utime + stime of a process, in clock ticks; -1 when it is gone.
long long cpuTicks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

double rssMiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

pid_t firstChild(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    f >> child;
    return child;
}

bool waitFor(const fs::path& p, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30, settle = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (a == "--settle") settle = std::atoi(argv[i + 1]);
    }
    fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    char tmpl[] = "/tmp/velor-idle-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    fs::path root = tmpl;
    std::string install = "'" + (bin / "macsim").string() + "' install-root '" + root.string() + "' >/dev/null";
    if (std::system(install.c_str()) != 0) {
        std::fprintf(stderr, "macsim install-root failed\n");
        return 1;
    }
    ::setenv("VELOR_SIM_ROOT", root.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // The application beside its bundle, as the demo lays it out.
    fs::path app = root / "app" / "velor";
    fs::path res = root / "app" / "velor.bundle" / "Resources";
    fs::create_directories(res);
    fs::copy_file(bin / "velor", app);
    for (const char* f : {"Info.json", "velor.desktop"}) fs::copy_file(bin / "velor.bundle" / f, root / "app" / "velor.bundle" / f);
    for (const char* r : {"helper", "netcore", "menubar.svg"})
        fs::create_symlink(fs::canonical(bin / "velor.bundle" / "Resources" / r), res / r);
    std::ofstream(res / "channels.json")
        << R"({"interface":"utun","control_port":0,"engine_port":24100,"traffic_port":24101,)"
        << R"("channels":[{"id":"demo-1","name":"Демо 1","type":"tls","server":"127.0.0.1","port":8443},)"
        << R"({"id":"demo-2","name":"Демо 2","type":"tls","server":"127.0.0.1","port":8444}]})";

    pid_t service = spawn({(bin / "helper").string(), "-daemon", "-defaults", (res / "channels.json").string(), "-engine",
                           (bin / "netcore").string()},
                          (root / "service.log").string());
    int status = 1;
    pid_t application = -1;
    if (!waitFor(root / "var/run/velor.sock", std::chrono::seconds(10))) {
        std::fprintf(stderr, "the system service did not open its socket\n");
    } else {
        application = spawn({app.string()}, (root / "app.log").string());
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        pid_t user = firstChild(application);
        long long a0 = cpuTicks(application), u0 = cpuTicks(user), s0 = cpuTicks(service);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        long long a1 = cpuTicks(application), u1 = cpuTicks(user), s1 = cpuTicks(service);
        double rss = rssMiB(application);
        if (a0 < 0 || a1 < 0 || user <= 0 || u1 < 0 || s1 < 0) {
            std::fprintf(stderr, "a process ended during the measurement (logs in %s)\n", root.c_str());
        } else {
            double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
            auto percent = [&](long long d) { return 100.0 * static_cast<double>(d) / tick / seconds; };
            std::printf("idle, disconnected, over %d s after %d s (CPU time, user and system, %% of one core):\n", seconds,
                        settle);
            std::printf("  application:    %.2f %%  (goal <= 0.5 %%), resident %.1f MiB (goal < 60 MiB)\n",
                        percent(a1 - a0), rss);
            std::printf("  user helper:    %.2f %%\n", percent(u1 - u0));
            std::printf("  system service: %.2f %%\n", percent(s1 - s0));
            status = 0;
        }
    }
    stop(application);
    stop(service);
    if (status == 0) fs::remove_all(root);
    return status;
}
