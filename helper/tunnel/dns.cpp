/*
 * Points the system resolvers at the tunnel by writing DNS keys into the dynamic store with scutil
 * scripts. apply() turns the entries it reads from other services into a map of key to script,
 * compares it with the record of the last write and sends the difference in one run. start()
 * clears old keys, applies once and launches a scutil watcher, whose change lines make a reader
 * thread call apply() again. stop() ends that watcher before it removes our keys, so a late change
 * cannot bring them back.
 */
#include "helper/tunnel/dns.h"

#include "common/pipes.h"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "helper/app.h"
#include "platform/platform.h"
#include "helper/tunnel/child.h"

namespace velor {

struct DNSRedirector::State {
    ScutilRunner run;
    std::string watcherPath;
    std::map<std::string, std::string> written;  // key -> the script that wrote it
    Child watch;
    std::thread reader;
};

namespace {

constexpr size_t kWatchLineLimit = 64 * 1024;

}  // namespace

ScutilResult scutil(const std::string& script) {
    platform::ToolRun run;
    run.path = "/usr/sbin/scutil";
    run.input = script;
    run.mergeErr = true;
    auto r = platform::runTool(run);
    if (!r) return {"", fail(r.error())};
    ScutilResult res{r->out, {}};
    // A negative status marks a death by signal. The output is kept beside the failure, so that
    // apply() can log it.
    if (r->status != 0)
        res.status = fail(r->status < 0 ? "signal: " + signalName(r->signal) : "exit status " + std::to_string(r->status));
    return res;
}

DNSRedirector::DNSRedirector(App& app) : DNSRedirector(app, scutil, platform::hostPath("/usr/sbin/scutil")) {}

DNSRedirector::DNSRedirector(App& app, ScutilRunner run, std::string watcherPath)
    : app_(app), st_(std::make_unique<State>()) {
    st_->run = std::move(run);
    st_->watcherPath = std::move(watcherPath);
}

// Runs no scutil script: keys still in the store stay there unless stop() ran first.
DNSRedirector::~DNSRedirector() { endWatch(false); }

void DNSRedirector::endWatch(bool forgetWritten) {
    Child w;
    std::thread reader;
    {
        // The handles are moved out under the lock and dealt with after it: the reader takes mu_
        // itself, so joining it while holding mu_ would deadlock. A second call finds nothing left
        // to kill or join.
        std::lock_guard lk(mu_);
        w = std::exchange(st_->watch, Child{});
        reader = std::move(st_->reader);
        if (forgetWritten) st_->written.clear();
    }
    // The watcher dies first so that the reader's read ends; its output pipe
    // closes only after the reader is gone.
    if (w.pid > 0) {
        ::kill(w.pid, SIGKILL);
        waitChild(w.pid);
    }
    if (w.in >= 0) ::close(w.in);
    if (reader.joinable()) reader.join();
    if (w.out >= 0) ::close(w.out);
}

bool DNSRedirector::active() {
    std::lock_guard lk(mu_);
    return st_->watch.pid > 0 || !st_->written.empty();
}

std::vector<std::string> DNSRedirector::dnsKeys() {
    auto r = st_->run(std::string("list ") + kDNSKeyPattern + "\n");
    if (!r.status) return {};
    return parseDNSKeys(r.output);
}

std::vector<std::pair<std::string, DNSEntry>> DNSRedirector::foreignDNS() {
    std::vector<std::pair<std::string, DNSEntry>> found;
    for (const auto& key : dnsKeys()) {
        // Skips the redirect key and the mirrors alike; otherwise the next pass would mirror our
        // own mirrors.
        if (key.find("/Service/velor") != std::string::npos) continue;
        // Another service's key and values end up in a script run as root: only
        // what has the form of a key, an address or a name gets there.
        if (!validServiceKey(key)) continue;
        auto shown = st_->run("show " + key + "\n");
        if (!shown.status) continue;
        DNSEntry e = checkedEntry(parseDNSEntry(shown.output));
        if (!e.servers.empty() && !e.domains.empty()) found.emplace_back(key, std::move(e));
    }
    return found;
}

void DNSRedirector::apply() {
    std::map<std::string, std::string> wanted;
    wanted[kRedirectKey] = setKeyScript(kRedirectKey, {{kRedirectAddress}, {}}, true);
    for (const auto& [key, entry] : foreignDNS()) {
        std::string mirror = mirrorKey(key);
        if (!removableOwnKey(mirror)) continue;  // never write what stop could not take back
        wanted[mirror] = setKeyScript(mirror, entry, false);
    }
    // Held across the comparison, the scutil run and the update of the record, so that applies
    // from start() and the reader cannot interleave.
    std::lock_guard lk(mu_);
    std::string script;
    for (const auto& [key, text] : wanted) {
        auto it = st_->written.find(key);
        // Our own writes match the watched pattern too and wake the reader; the apply() that
        // follows finds equal texts, builds an empty script and returns, which ends the loop.
        if (it == st_->written.end() || it->second != text) script += text;
    }
    for (const auto& [key, text] : st_->written)
        if (!wanted.count(key)) script += "remove " + key + "\n";
    if (script.empty()) return;
    auto r = st_->run(script);
    // On failure the record stays as it was, so the next apply() tries the difference again.
    if (!r.status) {
        event(app_.log.get(), "error", "dns_системы_не_настроен", {{"ошибка", r.status.error()}, {"вывод", r.output}});
        return;
    }
    st_->written = wanted;
    event(app_.log.get(), "info", "dns_системы", {{"записи", describeDNS(wanted)}});
}

Status DNSRedirector::start() {
    stop();
    apply();
    // A write to a pipe whose reader is gone raises SIGPIPE, and the watcher written to below may
    // already have exited.
    ignoreBrokenPipes();
    ChildSpec spec;
    spec.path = st_->watcherPath;
    spec.pipeInput = true;
    spec.pipeOutput = true;
    auto child = spawnChild(spec);
    if (!child) {
        event(app_.log.get(), "error", "dns_слежение_не_запущено", {{"ошибка", child.error()}});
        return {};
    }
    std::string watch = std::string("n.add ") + kDNSKeyPattern + " pattern\nn.watch\n";
    (void)!::write(child->in, watch.data(), watch.size());
    // Watcher and reader are stored in one hold of mu_: the reader compares its pid with the
    // stored one, and without the lock it could look too early and quit.
    std::lock_guard lk(mu_);
    st_->watch = *child;
    int fd = child->out;
    pid_t pid = child->pid;
    st_->reader = std::thread([this, fd, pid] {
        LineReader lines(fd, kWatchLineLimit);
        std::string line;
        while (lines.next(line)) {
            if (line.find("changed key") == std::string::npos) continue;
            {
                std::lock_guard lk(mu_);
                if (st_->watch.pid != pid) break;  // stopped meanwhile
            }
            apply();
        }
    });
    return {};
}

void DNSRedirector::stop() {
    endWatch(true);
    {
        // A change the watcher was still applying may have written meanwhile.
        std::lock_guard lk(mu_);
        st_->written.clear();
    }

    // What the store holds decides, so entries left by a crashed run go as well.
    std::string script;
    // The prefix has no closing slash, so it fits both velor/DNS and the velor-via- mirrors.
    for (const auto& key : dnsKeys())
        if (removableOwnKey(key)) script += "remove " + key + "\n";
    if (script.empty()) return;
    (void)st_->run(script);
    event(app_.log.get(), "info", "dns_системы_возвращён");
}

}  // namespace velor
