// A test node: the far side of a channel for tests. It accepts the engine's
// test-relay framing, checks the channel's credential, and connects to its own
// loopback; it also serves the probe answer (204) on its loopback port 40480.
// It runs on its own thread until destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace velor::test {

struct TestNodeOptions {
    std::string relayListen = "0.0.0.0";
    int relayPort = 443;  // 0 picks a free port
    std::vector<std::string> credentials;  // channel passwords or uuids it accepts
    bool probe = true;
    std::string probeListen = "127.0.0.1";
    int probePort = 40480;
    // Who answers: the probe answer carries "X-Node: <name>", and every echo port
    // on the node's loopback first sends "<name>\n" and then echoes what it gets.
    std::string name = "node";
    std::vector<int> echoPorts;
    // Destinations the node may reach besides its loopback, "host:port" -> "host:port" it really dials.
    std::map<std::string, std::string> redirects;
};

class TestNode {
public:
    static Result<std::unique_ptr<TestNode>> start(const TestNodeOptions& options);
    ~TestNode();
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    int relayPort() const;
    int probePort() const;
    uint64_t relayed() const;            // connections carried to their destination
    uint64_t refusedCredential() const;  // relay requests with a wrong credential
    uint64_t probesAnswered() const;
    std::string lastTarget() const;      // "host:port" of the last relay request

    struct Impl;

private:
    explicit TestNode(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A small UDP DNS server answering A and AAAA queries from a fixed table;
// unknown names get NXDOMAIN. Runs on its own thread until destroyed.
class TestDns {
public:
    static Result<std::unique_ptr<TestDns>> start(const std::string& listen, int port, std::map<std::string, std::string> names);
    ~TestDns();
    TestDns(const TestDns&) = delete;
    TestDns& operator=(const TestDns&) = delete;
    int port() const;
    uint64_t queries() const;

    struct Impl;

private:
    explicit TestDns(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velor::test
