// The whole-process rig of the benchmarks that time the system service and the
// user helper: inside a network namespace of the caller's own (the test
// support's runInNetns), a test node on a far host behind the simulated uplink
// en0, the service (test build, engine in test-relay mode) in a simulated root
// and a user helper run as the console user, as the end-to-end test sets them
// up. Requests go to the control socket as the application sends them, from a
// forked client that has taken the user's id (the socket admits no one else).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/far_node.h"
#include "tests/support/lab_processes.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor::bench {

inline constexpr uid_t kUser = 501;
inline constexpr int kEnginePort = 24080;

// One HTTP/1.0 exchange on a Unix socket, as the application's client makes
// it; the whole reply, empty when nothing came.
inline std::string exchange(const std::string& socketPath, const std::string& method, const std::string& target) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof a.sun_path) {
        ::close(fd);
        return "";
    }
    std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = method + " " + target +
                                " HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[16384];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

inline bool replied200(const std::string& reply) { return reply.rfind("HTTP/1.0 200", 0) == 0; }

// Runs body in a forked child as the user; its exit status (-1 when it did not exit).
template <typename Body>
int asUser(uid_t uid, Body body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(90);
        int rc = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

class ProcessRig {
public:
    ProcessRig() {
        ::chmod(work_.path().c_str(), 0755);
        test::FarHostOptions h;
        h.localInterface = "up0";
        h.localAddress = "198.51.100.1/24";
        h.remoteInterface = "far0";
        h.remoteAddress = "198.51.100.7/24";
        const std::string out = work_.path() + "/node.txt";
        auto host = test::FarHost::start(h, [out] {
            auto node = test::Spawned::start({test::binDir() + "/testnode", "--relay", "0.0.0.0:443", "--credential",
                                              "pw-one", "--name", "one"},
                                             {}, out);
            if (!node) return;
            test::waitForStop();
        });
        if (!host) {
            error = "the far host did not start: " + host.error().message;
            return;
        }
        node_ = std::move(*host);
        // The engine binds its channel to the simulated Mac's uplink, en0.
        const std::string ip = "/usr/sbin/ip";
        for (const auto& argv : std::vector<std::vector<std::string>>{{ip, "link", "add", "en0", "type", "bridge"},
                                                                      {ip, "addr", "flush", "dev", "up0"},
                                                                      {ip, "link", "set", "up0", "master", "en0"},
                                                                      {ip, "addr", "add", "198.51.100.1/24", "dev", "en0"},
                                                                      {ip, "link", "set", "en0", "up"}}) {
            if (auto st = test::runTool(argv); !st) {
                error = "the uplink bridge: " + st.error().message;
                return;
            }
        }
        if (!test::waitPort(443, 5000, "198.51.100.7")) {
            error = "the test node does not answer: " + test::readFile(out);
            return;
        }

        test::UserHelperHarness::Options u;
        u.uid = kUser;
        processes_ = std::make_unique<test::LabProcesses>(channelsJSON(), u);
        error = processes_->start();
    }
    ~ProcessRig() {
        if (!processes_) return;
        if (processes_->user.running()) processes_->user.stop();
        if (processes_->service.running()) processes_->service.stop();
    }
    ProcessRig(const ProcessRig&) = delete;
    ProcessRig& operator=(const ProcessRig&) = delete;

    bool ready() const { return error.empty(); }
    std::string controlSocket() const { return processes_->user.socketPath(); }
    pid_t servicePID() const { return processes_->service.pid(); }
    pid_t userHelperPID() const { return processes_->user.pid(); }

    std::string error;

private:
    static std::string channelsJSON() {
        return test::farLabChannelsJSON(kEnginePort, {{"n1", "Узел один", 0, "one.test.velor.example", "pw-one"}});
    }

    test::TempDir work_;
    std::unique_ptr<test::FarHost> node_;
    std::unique_ptr<test::LabProcesses> processes_;
};

}  // namespace velor::bench
