// A user helper: the real helper executable (the test build unless told
// otherwise) run as a simulated user beside the system service of a
// ServiceHarness, in the same simulated root. It lays out the user's home,
// makes the user the console owner, puts the bundled b.json/b.sig beside the
// engine when given, starts and stops the process, and sends control-socket
// requests as that user (the socket admits no one else).
//
// For the account against the fake provider, everything runs inside a network
// namespace of the test's own, where the provider sits behind test nodes
// (tests/support/provider_network.h) and both halves start their engines in
// test-relay mode:
//
//   TEST(X, Y) {
//       VELOR_REQUIRE_NETNS();
//       EXPECT_EQ(test::runInNetns([] {
//           test::ProviderNetwork net;  // nodes "trial" and "de"
//           ASSERT_TRUE(net.ready()) << net.nodeOutput();
//           test::ServiceHarness svc(test::relayServiceOptions());
//           ASSERT_TRUE(svc.running()) << svc.stderrText();
//           test::UserHelperHarness::Options o;
//           o.bundled = net.signedList();
//           test::UserHelperHarness user(svc, o);
//           ASSERT_TRUE(user.start()) << user.output();
//           auto status = user.accountStatus();            // GET /account/status
//           auto r = user.post("/account/auth/request", {{"email", "a@example.com"}});
//           EXPECT_EQ(r.status, 200) << r.body;
//           user.keychain({"set", "com.mossbanker.velor", "account", "token"});
//           ASSERT_TRUE(user.restart());
//       }, 240), 0);
//   }
//
// Outside a namespace give Options::ownNetwork (the helper binds a fixed
// loopback port), which leaves the helper no way to the far nodes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/bootstrap_maker.h"
#include "tests/support/service_harness.h"

namespace velor::test {

// The service's options for account runs: its engine linked to the build's
// netcore in test-relay mode, and no lab channels (a user's first start stores
// an empty credential, which empties them anyway).
ServiceHarness::Options relayServiceOptions();

// One HTTP reply of the control socket.
struct HelperReply {
    bool connected = false;  // the request reached the socket
    int status = 0;          // 0 when no status line came
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;
    // The body as JSON with its key order; discarded when it is not JSON.
    nlohmann::ordered_json json() const;
    std::string header(const std::string& name) const;  // any case; "" when absent
};

class UserHelperHarness {
public:
    struct Options {
        uid_t uid = 501;
        std::string binary = "helper-test";  // or "helper"
        // The file to run in place of the build's binary (an application
        // bundle's helper, say); argv[0] stays the binary's name.
        std::string executable = "";
        // -engine; the service's engine path when empty. The bundled list lies beside it.
        std::string engine = "";
        bool consoleOwner = true;            // the user owns the root's /dev/console
        // The signed list beside the engine, which a first start without
        // bootstrap.json reads.
        std::optional<SignedBootstrapFiles> bundled = std::nullopt;
        bool ownNetwork = false;                  // a network namespace of its own
        std::vector<std::string> environment = {};  // more NAME=value
        std::vector<std::string> args = {};         // more flags
        std::chrono::milliseconds startLimit = std::chrono::seconds(20);
    };

    explicit UserHelperHarness(ServiceHarness& svc);
    UserHelperHarness(ServiceHarness& svc, Options o);
    ~UserHelperHarness();  // SIGKILL when still running
    UserHelperHarness(const UserHelperHarness&) = delete;
    UserHelperHarness& operator=(const UserHelperHarness&) = delete;

    // --- where things are ---
    uid_t uid() const { return opt_.uid; }
    ServiceHarness& service() const { return svc_; }
    std::string home() const;      // <root>/Users/u<uid>
    std::string stateDir() const;  // the home's Library/Application Support/Velor
    std::string logDir() const { return stateDir() + "/logs"; }
    std::string socketPath() const { return stateDir() + "/control.sock"; }
    // The helper's TMPDIR (the user's, 0700), where its provider sessions keep their folders.
    std::string tmpDir() const;
    std::string enginePath() const;  // what -engine names
    // The folder beside the engine that holds the bundled b.json/b.sig.
    std::string bundleDir() const;

    // --- the process ---
    // Starts the helper and waits (Options::startLimit) until it listens on
    // the socket and GET /status answers 200; false when it exited or never
    // answered (exitStatus() and output() tell why).
    bool start();
    // Sends sig and waits for the exit (SIGKILL after ten seconds); the exit status, -1 for a signal.
    int stop(int sig = SIGTERM);
    bool restart() {
        stop();
        return start();
    }
    bool running();
    pid_t pid() const { return pid_; }
    std::optional<int> exitStatus() const { return exit_; }
    // Standard output and error of every start so far, in order.
    std::string output() const;

    // --- the control socket, as the user ---
    HelperReply request(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The same request sent as another user (whom the helper must not answer).
    HelperReply requestAs(uid_t uid, const std::string& method, const std::string& target, const std::string& body = "");
    HelperReply get(const std::string& target) { return request("GET", target); }
    HelperReply post(const std::string& target, const nlohmann::ordered_json& body = nlohmann::ordered_json::object(),
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return request("POST", target, body.dump(), headers);
    }
    // GET /status and GET /account/status decoded; discarded when not 200 JSON.
    nlohmann::ordered_json status();
    nlohmann::ordered_json accountStatus();

    // --- the user's legacy keychain: macsim keychain <uid> args... ---
    ProcessResult keychain(const std::vector<std::string>& args) const;

    // --- journals ---
    std::vector<std::string> journalLines(const std::string& prefix = "helper") const;
    bool journalHas(const std::vector<std::string>& parts, const std::string& prefix = "helper") const;
    // Waits (up to ten seconds) until such a line is there.
    bool journalShows(const std::vector<std::string>& parts, const std::string& prefix = "helper") const;
    // Every journal of the helper and the service, for failure messages.
    std::string journals() const;

private:
    ServiceHarness& svc_;
    Options opt_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
    int starts_ = 0;
};

}  // namespace velor::test
