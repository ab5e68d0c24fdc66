// System DNS redirection into the tunnel (system service).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "helper/tunnel/dns_script.h"

namespace velor {

struct App;

// The output (standard output and error together) of one scutil run, and how it ended.
struct ScutilResult {
    std::string output;
    Status status;
};

// Runs scutil with the script on standard input.
using ScutilRunner = std::function<ScutilResult(const std::string& script)>;

// /usr/sbin/scutil through the platform's tool runner.
ScutilResult scutil(const std::string& script);

class DNSRedirector {
public:
    explicit DNSRedirector(App& app);
    // watcherPath: the scutil executable as it lies on this machine, for the watcher.
    DNSRedirector(App& app, ScutilRunner run, std::string watcherPath);
    ~DNSRedirector();

    // Points the system's resolvers at the tunnel and starts watching for changes.
    Status start();
    // Removes every entry of ours and stops watching; safe to call at any time.
    void stop();
    bool active();
    // Writes what differs from the last write; run by start and on every change.
    void apply();

    // The DNS keys the store lists, and the split-DNS entries of other services.
    std::vector<std::string> dnsKeys();
    std::vector<std::pair<std::string, DNSEntry>> foreignDNS();

private:
    struct State;
    // Ends the watcher and its reader; forgetWritten also drops the record of
    // what was written, in the same hold of mu_ that takes the watcher out.
    void endWatch(bool forgetWritten);
    App& app_;
    std::mutex mu_;
    std::unique_ptr<State> st_;
};

}  // namespace velor
