// testnode --relay ADDR:PORT --credential C [--credential C2 ...] [--no-probe]
//          [--probe ADDR:PORT] [--redirect HOST:PORT=HOST:PORT] [--name NAME] [--echo PORT ...]
//          [--dns ADDR:PORT --dns-name NAME=IP ...]
// Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "netcore/netaddr.h"
#include "tests/support/testnode/testnode.h"

using namespace velor;

// Exits with 2 for a bad argument, 1 when a listener cannot be opened and 0 after a stop signal.
// No socket is opened until the whole command line has been read. The node and the DNS server are
// locals, so returning runs their destructors, which stop and join their threads.
int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // New threads inherit this mask, so neither signal can end the process through a node thread.
    // It stays pending until sigwait below takes it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    test::TestNodeOptions o;
    std::string dnsListen;
    std::map<std::string, std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i past it, so the loop does not
        // read the value as an option. The value is taken even when it begins with dashes.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "testnode: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        std::string host;
        int port = 0;
        if (a == "--relay") {
            if (!netcore::splitHostPort(next(), host, port)) return 2;
            o.relayListen = host;
            o.relayPort = port;
        } else if (a == "--credential") {
            o.credentials.push_back(next());
        } else if (a == "--name") {
            o.name = next();
        } else if (a == "--echo") {
            o.echoPorts.push_back(std::atoi(next().c_str()));
        } else if (a == "--no-probe") {
            o.probe = false;
        } else if (a == "--probe") {
            if (!netcore::splitHostPort(next(), host, port)) return 2;
            o.probeListen = host;
            o.probePort = port;
        } else if (a == "--redirect") {
            std::string v = next();
            auto eq = v.find('=');
            if (eq == std::string::npos) return 2;
            o.redirects[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (a == "--dns") {
            dnsListen = next();
        } else if (a == "--dns-name") {
            std::string v = next();
            auto eq = v.find('=');
            if (eq == std::string::npos) return 2;
            names[v.substr(0, eq)] = v.substr(eq + 1);
        } else {
            std::fprintf(stderr, "testnode: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    auto node = test::TestNode::start(o);
    if (!node) {
        std::fprintf(stderr, "testnode: %s\n", node.error().message.c_str());
        return 1;
    }
    // Stays null without --dns. Declared after node, so it is destroyed first.
    std::unique_ptr<test::TestDns> dns;
    if (!dnsListen.empty()) {
        std::string host;
        int port = 0;
        if (!netcore::splitHostPort(dnsListen, host, port)) return 2;
        auto d = test::TestDns::start(host, port, names);
        if (!d) {
            std::fprintf(stderr, "testnode: %s\n", d.error().message.c_str());
            return 1;
        }
        dns = std::move(*d);
    }
    // The port comes from the bound socket, so port 0 on the command line shows up here as the
    // port really chosen.
    std::fprintf(stderr, "testnode: relay on %s:%d\n", o.relayListen.c_str(), (*node)->relayPort());
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
