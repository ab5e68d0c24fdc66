// Tests inside their own network namespace. A test body runs in a forked child
// that has fresh network and mount namespaces with loopback up: fixed ports never
// collide between tests, node addresses can be added freely, /etc/hosts can be
// replaced, and no packet leaves. It has a PID namespace of its own too, so
// that nothing it started outlives it. Needs root; netnsUnavailable() says why not.
//
//   TEST(X, Y) {
//       VELOR_REQUIRE_NETNS();
//       EXPECT_EQ(velor::test::runInNetns([] {
//           ASSERT_TRUE(velor::test::addLoopbackAddress("198.51.100.7/32"));
//           ... EXPECT_...;
//       }), 0);
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tests/support/patience.h"

namespace velor::test {

// Empty when namespaces can be made here, else the reason.
std::string netnsUnavailable();

#define VELOR_REQUIRE_NETNS()                                                          \
    do {                                                                               \
        if (auto why_ = ::velor::test::netnsUnavailable(); !why_.empty()) GTEST_SKIP() << why_; \
    } while (0)

// Runs body in a forked child inside its own network, mount and PID
// namespaces (the body is not the namespace's PID 1; /proc is the
// namespace's) and waits for it (at most timeoutSeconds, stretched in a
// sanitized build, then it is killed). Returns 0 when the body finished
// without a test failure, 1 with one, 2 when it threw, 3 when the namespaces
// could not be made, 128+n when signal n ended it, -1 after the timeout;
// failures print as usual. Once it returns, every process the body started
// has ended, however the body ended. Every namespace made here hands out
// local ports from 49152 up, as the Mac does, clear of the fixed ports the
// programs listen on.
int runInNetns(const std::function<void()>& body, int timeoutSeconds = 120);

// Moves the calling process into a fresh network namespace with its loopback
// up and the Mac's local port range. Allocates nothing, so a forked child may
// call it before exec. Needs root.
bool enterOwnNetwork();

// Inside a namespace: runs a tool by absolute path and waits for it.
Status runTool(const std::vector<std::string>& argv);
// "198.51.100.7/32" on loopback.
Status addLoopbackAddress(const std::string& cidr);
// Replaces /etc/hosts for this namespace (a private bind mount) with these name -> address pairs.
Status useHosts(const std::vector<std::pair<std::string, std::string>>& entries);

// A second host: a process in a network namespace of its own, joined to the
// caller's namespace by a veth pair (the caller's end named `localInterface`,
// e.g. the simulated uplink). The body runs there until the host is stopped.
struct FarHostOptions {
    std::string localInterface = "up0";
    std::string localAddress = "198.51.100.1/24";
    std::string remoteInterface = "far0";
    std::string remoteAddress = "198.51.100.7/24";
    std::vector<std::string> extraRemoteLoopback;  // more addresses on the far host's loopback
};

class FarHost {
public:
    // `body` runs in the far namespace; it should block until waitForStop() returns.
    static Result<std::unique_ptr<FarHost>> start(const FarHostOptions& options, std::function<void()> body);
    ~FarHost();  // SIGTERM, then waits
    FarHost(const FarHost&) = delete;
    FarHost& operator=(const FarHost&) = delete;
    pid_t pid() const { return pid_; }

private:
    FarHost() = default;
    pid_t pid_ = -1;
};

// In a far host's body: blocks until the host is told to stop.
void waitForStop();

// A child process with its standard error (and output) collected in a file.
class Spawned {
public:
    static Result<std::unique_ptr<Spawned>> start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                                  const std::string& outputFile);
    ~Spawned();  // SIGKILL when still running, then waits
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits up to `seconds` (stretched in a sanitized build,
    // as every wait here); the exit status, -1 on timeout (then killed), 128+n
    // for signal n.
    int terminate(int seconds = 10);
    // Waits up to `seconds` for an exit by itself; -1 when it is still running.
    int wait(int seconds);
    std::string output() const;

private:
    Spawned() = default;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
};

// Waits until 127.0.0.1:port (or host:port) accepts a TCP connection, at most
// `ms` (stretched in a sanitized build).
bool waitPort(int port, int ms = 8000, const std::string& host = "127.0.0.1");

// Polls done every 50 ms on the process clock until it holds or limit
// (stretched in a sanitized build) has passed; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace velor::test
