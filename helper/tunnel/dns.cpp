// System DNS redirection. Only removal is built so far: the service's start-up
// and every engine stop take out whatever entries of ours the dynamic store
// holds. Redirecting into the tunnel is not built yet and says so.
#include "helper/tunnel/dns.h"

#include <map>

#include "common/text.h"
#include "helper/app.h"
#include "helper/platform/platform.h"

namespace velor {

namespace {

constexpr const char* kScutil = "/usr/sbin/scutil";
constexpr const char* kOwnPrefix = "State:/Network/Service/velor";

Result<std::string> scutil(const std::string& script) {
    platform::ToolRun run;
    run.path = kScutil;
    run.input = script;
    auto out = platform::runTool(run);
    if (!out) return out.error();
    if (out->status != 0) return fail(kScutil + std::string(": exit status ") + std::to_string(out->status));
    return out->out + out->err;
}

// Every DNS key of every network service the store lists; empty when it cannot be read.
std::vector<std::string> dnsKeys() {
    std::vector<std::string> keys;
    auto out = scutil("list (State|Setup):/Network/Service/[^/]+/DNS\n");
    if (!out) return keys;
    for (const auto& line : split(*out, '\n')) {
        auto at = line.find("= ");
        if (at == std::string::npos) continue;
        std::string key = trimSpace(line.substr(at + 2));
        if (!key.empty()) keys.push_back(key);
    }
    return keys;
}

}  // namespace

struct DNSRedirector::State {
    std::map<std::string, std::string> written;  // key -> the script that wrote it
};

DNSRedirector::DNSRedirector(App& app) : app_(app), st_(std::make_unique<State>()) {}
DNSRedirector::~DNSRedirector() = default;

Status DNSRedirector::start() { return fail("system DNS redirection is not built yet"); }

void DNSRedirector::stop() {
    std::lock_guard lk(mu_);
    st_->written.clear();
    std::string script;
    for (const auto& key : dnsKeys())
        if (startsWith(key, kOwnPrefix)) script += "remove " + key + "\n";
    if (script.empty()) return;
    (void)scutil(script);
    event(app_.log.get(), "info", "dns_системы_возвращён");
}

bool DNSRedirector::active() {
    std::lock_guard lk(mu_);
    return !st_->written.empty();
}

}  // namespace velor
