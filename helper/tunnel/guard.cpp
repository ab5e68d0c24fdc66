/*
 * Keeps a packet-filter ruleset in one pf anchor and mirrors its progress in a state file, so that
 * a restarted service can resume the same protection. Calls that change the rules take mu_,
 * prepare the rule text and hand it to loadRules, which checks the main ruleset, loads the anchor,
 * obtains a pf enable token and flushes old states when asked. The tunnel is opened only by
 * allowOwnedTunnel, after enable or arm has loaded rules without it, and blockTunnel closes it
 * again. Release empties the anchor and gives the token back.
 */
#include "helper/tunnel/guard.h"

#include <net/if.h>

#include <cerrno>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "common/errors.h"
#include "common/private_file.h"
#include "common/text.h"
#include "helper/app.h"
#include "platform/platform.h"
#include "helper/tunnel/center_link.h"
#include "helper/tunnel/pf_rules.h"

namespace velor {

struct Guard::State {
    // Read and changed only with mu_ held; persist, hook, loadRules and restoreClosed rely on
    // their caller holding it.
    ProtectionState state;
    std::string path;
    PfRunner run;
    std::function<std::string()> owners;
};

Result<std::string> pfCommand(const std::string& input, const std::vector<std::string>& args) {
    platform::ToolRun run;
    run.path = "/sbin/pfctl";
    run.args = args;
    run.input = input;
    // Merged so that text pfctl prints on its error stream also reaches the parsers, such as
    // enableToken.
    run.mergeErr = true;
    auto r = platform::runTool(run);
    if (!r) return fail(wrap("PF", r.error()));
    if (r->status != 0) {
        // A negative status means the tool was ended by a signal. An exit with 1 reads "PF: exit
        // status 1"; the tool's own output is not carried into the error.
        std::string why = r->status < 0 ? "signal: " + signalName(r->signal) : "exit status " + std::to_string(r->status);
        return fail("PF: " + why);
    }
    return r->out;
}

std::string protectionOwnerSnapshot() {
    platform::ToolRun run;
    run.path = "/usr/sbin/netstat";
    run.args = {"-anv"};
    auto r = platform::runTool(run);
    // Only a failure to run gives an empty text; a non-zero exit still returns whatever was
    // printed.
    if (!r) return {};
    return trimSpace(r->out);
}

Guard::Guard(App& app) : Guard(app, app.stateDir + "/protection.json", pfCommand) {}

Guard::Guard(App& app, std::string statePath, PfRunner run, std::function<std::string()> owners)
    : app_(app), st_(std::make_unique<State>()) {
    st_->path = std::move(statePath);
    st_->run = std::move(run);
    st_->owners = std::move(owners);
}

std::string Guard::ownerSnapshot() { return st_->owners ? st_->owners() : protectionOwnerSnapshot(); }

Guard::~Guard() = default;

GuardStatus Guard::status() {
    std::lock_guard lk(mu_);
    const auto& s = st_->state;
    // In force needs all three: rules loaded, old states flushed since, and a token that keeps pf
    // enabled.
    return {s.enabled, s.armed && s.active && !s.token.empty()};
}

Status Guard::persist() { return writePrivateAtomic(st_->path, encodeProtectionState(st_->state)); }

// Checks that the main ruleset still leads to our anchor and that the skipped interfaces are
// acceptable. Rules in an anchor the main ruleset never calls would load without error and filter
// nothing.
Status Guard::hook() {
    auto main = st_->run("", {"-sr"});
    if (!main) return fail(main.error());
    auto anchors = st_->run("", {"-a", "com.apple", "-s", "Anchors"});
    if (!anchors) return fail(anchors.error());
    if (auto ok = validateProtectionHook(*main, *anchors); !ok) return ok;
    auto interfaces = st_->run("", {"-s", "Interfaces", "-v"});
    if (!interfaces) return fail(interfaces.error());
    return validateSkippedInterfaces(*interfaces);
}

Status Guard::loadRules(const std::string& rules, bool flush) {
    if (auto ok = hook(); !ok) return ok;
    // With -n pfctl only parses, so a rule text with a mistake fails here while the anchor keeps
    // its previous rules.
    if (auto r = st_->run(rules, {"-n", "-a", kProtectionAnchor, "-f", "-"}); !r) return fail(r.error());
    if (auto r = st_->run(rules, {"-a", kProtectionAnchor, "-f", "-"}); !r) return fail(r.error());
    auto& s = st_->state;
    s.armed = true;
    // Stays false until the flush below succeeds. If a later step fails, the next enable or arm
    // sees active unset and asks for the flush again.
    if (flush) s.active = false;
    s.rules = rules;
    // Written before pf is enabled, so a restart from here on finds the anchor recorded as armed.
    if (auto ok = persist(); !ok) return ok;
    // Each -E adds a reference to pf and returns its token. A token already held is kept, so
    // reloading the rules does not pile up references.
    if (s.token.empty()) {
        auto out = st_->run("", {"-E"});
        if (!out) return fail(out.error());
        auto token = enableToken(*out);
        if (!token) return fail(token.error());
        s.token = *token;
        if (auto ok = persist(); !ok) return ok;
    }
    if (flush) {
        // pf lets packets of an existing state through without consulting the rules, so
        // connections opened earlier would escape the new ones.
        if (auto r = st_->run("", {"-F", "states"}); !r) return fail(r.error());
        s.active = true;
        if (auto ok = persist(); !ok) return ok;
    }
    return {};
}

Status Guard::enable(const std::vector<Channel>& channels) {
    std::lock_guard lk(mu_);
    auto rules = protectionRules(channels, false);
    if (!rules) return fail(rules.error());
    st_->state.enabled = true;
    // Flushes only if the protection is not yet active; a reload with changed channels leaves
    // running connections alone.
    return loadRules(*rules, !st_->state.active);
}

Status Guard::arm(const std::vector<Channel>& channels) {
    std::lock_guard lk(mu_);
    // Unlike enable, this never switches protection on: it reloads the rules only where that
    // choice was already made.
    if (!st_->state.enabled) return {};
    auto rules = protectionRules(channels, false);
    if (!rules) return fail(rules.error());
    return loadRules(*rules, !st_->state.active);
}

Status Guard::allowOwnedTunnel(int pid, const std::vector<Channel>& channels, const std::string& owners) {
    if (!protectedTunnelOwned(owners, pid)) return fail("системный интерфейс защиты принадлежит другому процессу");
    std::lock_guard lk(mu_);
    if (!st_->state.enabled || !st_->state.armed) return fail("защита не включена");
    auto rules = protectionRules(channels, true);
    if (!rules) return fail(rules.error());
    // No flush: the rules only gain the tunnel, and the permitted connections under it should
    // survive.
    return loadRules(*rules, false);
}

Status Guard::blockTunnel() {
    std::lock_guard lk(mu_);
    if (!st_->state.armed) return {};
    return loadRules(withoutTunnelLine(st_->state.rules), false);
}

Status Guard::release(bool disable) {
    std::lock_guard lk(mu_);
    auto& s = st_->state;
    // A token left over from a failed -X brings a repeated release back in here even though armed
    // is already false.
    if (s.armed || !s.token.empty()) {
        // Loading an empty text from standard input replaces the anchor's rules with none.
        if (auto r = st_->run("", {"-a", kProtectionAnchor, "-f", "-"}); !r) return fail(r.error());
        s.active = false;
        s.armed = false;
        s.rules.clear();
        // Without disable the choice stays on, so a later arm can load the rules again.
        if (disable) s.enabled = false;
        if (auto ok = persist(); !ok) return ok;
        if (!s.token.empty()) {
            if (auto r = st_->run("", {"-X", s.token}); !r) return fail(r.error());
            s.token.clear();
            if (auto ok = persist(); !ok) return ok;
        }
        return {};
    }
    if (disable && s.enabled) {
        s.enabled = false;
        return persist();
    }
    return {};
}

// A state that cannot be trusted must not open the Mac, nor stop the service (the
// rules it left stay in the kernel and a crash loop would never clear them). The
// guard holds protection enabled with only the fixed closing rules loaded; the next
// start arms it with the channels, and switching protection off or on again rewrites
// the file and empties or reloads the anchor.
void Guard::restoreClosed(const std::string& why) {
    event(app_.log.get(), "error", "состояние_защиты_повреждено", {{"ошибка", why}});
    st_->state = ProtectionState{true, false, true, closedProtectionRules(), ""};
    if (auto ok = loadRules(st_->state.rules, true); !ok)
        event(app_.log.get(), "error", "защита_PF_не_обновлена", {{"ошибка", ok.error()}});
}

Status Guard::restore() {
    std::ifstream in(st_->path, std::ios::binary);
    if (!in) {
        // No file means protection was never recorded, which is a normal start; other open errors
        // are reported.
        if (errno == ENOENT) return {};
        return fail(lastSysError("open", st_->path));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(lastSysError("read", st_->path));

    std::lock_guard lk(mu_);
    auto decoded = decodeProtectionState(ss.str());
    if (!decoded) {
        restoreClosed(decoded.error().message);
        return {};
    }
    st_->state = *decoded;
    auto& s = st_->state;
    if (!s.armed) return {};
    // An armed state must also be enabled and end with the final rule; a text cut short would
    // otherwise be loaded as it stands.
    if (!s.enabled || !endsWith(s.rules, std::string(kFinalRule) + "\n")) {
        restoreClosed("повреждено состояние защиты PF");
        return {};
    }
    std::string old = s.token;
    // Clearing the token makes loadRules take a new one. The old one is released only afterwards,
    // so pf is not left without a reference in between.
    s.token.clear();
    // The tunnel line is dropped because ownership of the interface has to be proved anew through
    // allowOwnedTunnel.
    if (auto ok = loadRules(withoutTunnelLine(s.rules), true); !ok) return ok;
    if (!old.empty()) (void)st_->run("", {"-X", old});
    return {};
}

Status Guard::protectedInterfaceAvailable() {
    // A non-zero index means an interface of that name already exists.
    if (if_nametoindex(kProtectedInterface) != 0) return fail("интерфейс защиты занят; соединение не запущено");
    return {};
}

Result<std::vector<Channel>> Guard::protectionChannels() {
    std::vector<Channel> out;
    {
        std::shared_lock lk(app_.cfgMu);
        if (app_.cfg) out = app_.cfg->Channels;
    }
    // Called after cfgMu is released. Without this link, or when it fails, the whole call fails
    // rather than returning a list lacking the bootstrap channels.
    auto& nodes = centerLink().bootstrapChannels;
    if (!nodes) return fail("проверка начального списка недоступна");
    auto more = nodes(app_);
    if (!more) return fail(more.error());
    out.insert(out.end(), more->begin(), more->end());
    return out;
}

GuardStatus guardStatus(const ServiceApp& app) { return app.guard ? app.guard->status() : GuardStatus{}; }

}  // namespace velor
