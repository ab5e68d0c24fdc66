/*
 * Probes the running channel at intervals and reacts to what the result shows. Each cycle asks the
 * engine's local entry first; a success leads on to checks of the system's DNS and, when the
 * default route is ours, of the path applications take, while a failure is sorted by decide into
 * waiting, reconnecting or counting a miss. The note methods record the outcome in the shared app
 * state under app_.mu, and its counters steer both the next pause and the choice to reconnect or
 * switch channels. Links, snapshots and engine dumps are called with that mutex released.
 */
#include "helper/tunnel/health.h"

#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/private_file.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "helper/app.h"
#include "helper/journal.h"
#include "helper/net/http.h"
#include "helper/tunnel/engine_dial.h"

namespace velor {

namespace {

// Rounds toward zero: 1.9 ms becomes 1.
std::chrono::milliseconds wholeMs(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Never null: before a configuration is loaded the caller gets a default one. The shared pointer
// keeps that configuration alive after the lock is gone.
std::shared_ptr<const Config> currentConfig(App& app) {
    std::shared_lock lk(app.cfgMu);
    return app.cfg ? app.cfg : std::make_shared<const Config>();
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Resolves one name through the system resolver; false when it does not within
// the limit. The lookup cannot be interrupted, so a slow one finishes on its own
// thread after the answer was given up.
bool resolves(const std::string& name, std::chrono::seconds limit) {
    struct shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
    };
    // Owned jointly with the detached thread, which may finish long after this function has
    // returned; a local on the stack would be gone by then. The name is copied into the thread for
    // the same reason.
    auto s = std::make_shared<shared>();
    std::thread([s, name] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        bool ok = ::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr;
        if (res) ::freeaddrinfo(res);
        std::lock_guard lk(s->mu);
        s->done = true;
        s->ok = ok;
        s->cv.notify_all();
    }).detach();
    std::unique_lock lk(s->mu);
    // The predicate covers both a lookup that finished before the wait began and a wake-up without
    // cause.
    s->cv.wait_for(lk, limit, [&] { return s->done; });
    return s->done && s->ok;
}

// Writes an incident snapshot through a temporary sibling, readable by all.
// A snapshot that cannot be written is missing; the journal still records the incident.
void writeSnapshot(const std::string& path, const std::string& text) {
    (void)writePrivateAtomic(path, text, {.mode = 0644});
}

}  // namespace

// Must stay non-empty, since switchAway takes the first target without checking.
const std::vector<target>& probeTargets() {
    static const std::vector<target> t = {{"203.0.113.1", "/", "204"}};
    return t;
}

std::string String(verdict v) {
    switch (v) {
        case verdict::waitNetwork: return "ждать_сеть";
        case verdict::reconnect: return "переподключить";
        case verdict::countMiss: return "считать_промах";
    }
    // Reached only by a value outside the enumeration.
    return "считать_промах";
}

verdict decide(const std::string& mark, const std::string& was, bool netLost) {
    // Tested first: with no network a reconnect could not succeed, even if the mark also differs
    // from the old one. With a mark present, netLost forces a reconnect though the mark is the
    // same as before: "A" against "A" gives reconnect after a loss, and countMiss otherwise.
    if (mark.empty()) return verdict::waitNetwork;
    if (netLost || mark != was) return verdict::reconnect;
    return verdict::countMiss;
}

Result<std::chrono::nanoseconds> ask(int port, const std::string& secret, const target& t, const engineHolder& engine) {
    MonoTime start = steadyNow();
    callContext ctx;
    // One deadline covers connecting and reading the status line together, counted from the same
    // start as the reported time.
    ctx.deadline = start + kProbeLimit;
    httpClientOptions o;
    // The connection goes to the engine's entry on the given port, and the target's host with port
    // 80 is what the engine is asked to reach.
    o.dial = [&](const callContext& c, const httpRequest&) {
        return dialEngineEntry(c, loopEntry(port, secret, engine), {t.host, 80});
    };
    httpRequest req;
    req.scheme = "http";
    req.host = t.host;
    req.target = t.path;
    req.headers = {{"Connection", "close"}, {"User-Agent", "Mozilla/5.0"}};
    auto x = httpClient(std::move(o)).send(ctx, req);
    if (!x) return fail(x.error());
    auto line = x->reply->readStatusLine(4096);
    if (!line) return fail(line.error());
    if (!httpResponseReader::statusLineCarries(*line, t.code)) return fail("неожиданный ответ: " + trimSpace(*line));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow() - start);
}

Result<std::chrono::nanoseconds> probe(const askFunction& ask, int port, const std::string& secret) {
    // Returned as is only when there are no targets at all.
    Error last("нет целей проверки");
    for (const auto& t : probeTargets()) {
        auto took = ask(port, secret, t);
        if (took) return took;
        last = took.error();
    }
    return fail(last);
}

Status probeAppPath(const std::vector<target>& targets, int port) {
    Error last("нет целей проверки");
    for (const auto& t : targets) {
        callContext ctx;
        // Set anew for each target, so a list of n silent targets can take n times 4 seconds.
        ctx.deadline = steadyNow() + kProbeLimit;
        httpClientOptions o;
        o.dial = [&](const callContext& c, const httpRequest&) { return dialTCP(t.host, port, c); };
        httpRequest req;
        req.scheme = "http";
        req.host = t.host;
        req.target = t.path;
        req.maxHeader = 8 * 1024;
        // Only the status is read, never the body.
        auto x = httpClient(std::move(o)).send(ctx, req);
        // A failed send and an unreadable header end in the same Status. Past the check below x is
        // known to hold a reply, which makes reading its status valid.
        Status got = x ? x->reply->readHeader() : Status(fail(x.error()));
        if (!got) {
            last = got.error();
            continue;
        }
        int status = x->reply->status();
        if (std::to_string(status) == t.code) return {};
        last = Error("неожиданный ответ: " + std::to_string(status));
    }
    return fail(last);
}

Status probeAppPath() { return probeAppPath(probeTargets()); }

const std::vector<std::string>& dnsCheckNames() {
    static const std::vector<std::string> names = {"captive.apple.com", "connectivitycheck.gstatic.com"};
    return names;
}

// Names are tried one after another, so the two default names can hold the caller for about 8
// seconds. An empty list counts as broken.
bool systemBroken(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (resolves(n, kProbeLimit)) return false;
    }
    return true;
}

bool systemBroken() { return systemBroken(dnsCheckNames()); }

std::pair<std::vector<SysTime>, bool> flickering(std::vector<SysTime> misses, SysTime now) {
    std::vector<SysTime> kept;
    for (SysTime t : misses) {
        // A miss exactly 180 seconds old still counts.
        if (now - t <= kFlickerWindow) kept.push_back(t);
    }
    // Strictly more: three misses in the window are tolerated, the fourth makes it a flicker.
    bool flicker = kept.size() > static_cast<size_t>(kFlickerMisses);
    return {std::move(kept), flicker};
}

bool shouldRestartStack(int previous, SysTime lastRestart, SysTime now) {
    // Here previous is the count before the current finding. With previous 0 the answer is false;
    // with previous 1 it is true from 120 seconds after the last restart, and false at 119.
    return previous >= 1 && now - lastRestart >= kStackRestartGap;
}

std::vector<int> switchOrder(const std::vector<Channel>& list, int from) {
    std::vector<int> order;
    // An unknown starting channel gives no candidates, so switchAway then has nothing to try.
    if (from < 0 || static_cast<size_t>(from) >= list.size()) return order;
    const Channel& f = list[static_cast<size_t>(from)];
    // Lower is tried sooner. Take a UDP channel on server A as from, at index 0, followed by
    // non-UDP on A, UDP on B, non-UDP on B and a second UDP on A: the ranks are 1, 0, 3, 2 and the
    // order becomes 2, 1, 4, 3.
    auto rank = [&](int i) {
        const Channel& c = list[static_cast<size_t>(i)];
        bool sameKind = c.overUDP() == f.overUDP();
        bool sameServer = c.Server == f.Server;
        if (sameKind && !sameServer) return 0;
        if (!sameKind && sameServer) return 1;
        if (sameKind && sameServer) return 2;
        return 3;
    };
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
        if (i != from) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank(a) < rank(b); });
    return order;
}

std::string incidentFileName(SysTime t) { return "сбой-" + localDateHourMinute(t) + ".txt"; }

std::string incidentText(SysTime t, const std::string& channel, const std::string& cause, const std::string& snapshot) {
    return "время: " + rfc3339Seconds(t) + "\nканал: " + channel + "\nпричина: " + cause + "\n\nсостояние сети:\n" +
           snapshot;
}

// --- the loop ---

healthLoop::healthLoop(UserApp& app, healthLinks links) : app_(app), links_(std::move(links)) {}

std::string healthLoop::channelID(int index) const {
    ChannelList list = app_.channels();
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return "нет";
    return (*list)[static_cast<size_t>(index)].ID;
}

std::chrono::nanoseconds healthLoop::nextProbeIn() {
    std::lock_guard lk(app_.mu);
    // Only fails shortens the pause. Lost network resets it to 0, so waiting for a network runs at
    // the calm pace, and application-path findings do not touch it.
    return app_.fails == 0 ? std::chrono::nanoseconds(kCalmPace) : std::chrono::nanoseconds(kMissPace);
}

void healthLoop::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        cycle();
        // Stop is looked at between cycles only; a cycle already under way runs to its end.
        if (!sleepFor(nextProbeIn(), stop)) break;
    }
}

void healthLoop::cycle() {
    Journal* log = app_.log.get();
    // Comes before running and active are read, so that the cycle works with the state as it is
    // after the sync.
    links_.syncFromDaemon();
    bool running;
    int active;
    {
        std::lock_guard lk(app_.mu);
        running = app_.running;
        active = app_.active;
    }
    if (!running) return;

    std::string ch = channelID(active);
    auto cfg = currentConfig(app_);
    int port = static_cast<int>(cfg->EnginePort);
    Result<std::chrono::nanoseconds> took = probe(links_.ask, port, app_.engineSecret);

    // Asked only after a good probe: with a dead channel, failing DNS could be a mere consequence
    // and would say nothing about the system.
    if (took && links_.systemBroken()) {
        event(log, "warn", "dns_системы_не_отвечает", {{"канал", ch}, {"задержка_мс", wholeMs(*took)}});
        noteBrokenSystemDNS(active, *took);
        return;
    }
    // When the default route is not ours, a direct request would travel outside the tunnel and
    // prove nothing about it.
    bool primary = took && links_.weOwnDefaultRoute();
    if (primary) {
        if (Status stack = links_.probeAppPath(); !stack) {
            event(log, "warn", "приложения_не_проходят",
                  {{"канал", ch}, {"задержка_мс", wholeMs(*took)}, {"ошибка", stack.error()}});
            noteStackMiss(active, stack.error());
            return;
        }
    }
    if (!took) {
        // Taken before the lock, while the comparison with the stored mark and netLost happens
        // under it.
        std::string mark = links_.egressMark();
        std::string was;
        verdict v;
        {
            std::lock_guard lk(app_.mu);
            was = app_.netMark;
            v = decide(mark, was, app_.netLost);
        }
        event(log, "warn", "проверка_провалена",
              {{"канал", ch},
               {"ошибка", took.error()},
               {"решение", String(v)},
               {"сеть_была", was},
               {"сеть_сейчас", mark}});
        switch (v) {
            case verdict::waitNetwork: noteNoNetwork(); break;
            case verdict::reconnect:
                // The snapshot precedes the reconnect, so it shows the network as it was at the
                // failure.
                saveIncident(active, took.error().message);
                reconnect(active, "сеть сменилась, поднимаю канал заново");
                break;
            case verdict::countMiss:
                saveIncident(active, took.error().message);
                noteMiss(active, took.error());
                break;
        }
        return;
    }
    event(log, "info", "проверка", {{"канал", ch}, {"задержка_мс", wholeMs(*took)}, {"наш_маршрут", primary}});
    noteAlive(*took);
}

void healthLoop::noteAlive(std::chrono::nanoseconds took) {
    bool wasVerified;
    int active;
    {
        std::lock_guard lk(app_.mu);
        // Remembered before being overwritten: the connect diagnostic goes out only when the
        // channel passes from unverified to verified, not on each good probe. The misses list is
        // left alone, so scattered misses still add up to a flicker.
        wasVerified = app_.verified;
        active = app_.active;
        app_.fails = 0;
        app_.latencyMs = wholeMs(took).count();
        app_.stackFails = 0;
        app_.verified = true;
        app_.netLost = false;
        app_.lastError.clear();
        app_.tried.clear();
    }
    if (!wasVerified) links_.diagnostic("connect", Status{}, -1, active);
}

void healthLoop::noteNoNetwork() {
    std::lock_guard lk(app_.mu);
    // Makes the next failed probe that finds a network reconnect even under an unchanged mark; a
    // good probe clears it instead.
    app_.netLost = true;
    app_.verified = false;
    app_.fails = 0;
    app_.latencyMs = 0;
    app_.lastError = "нет сети";
}

void healthLoop::noteBrokenSystemDNS(int active, std::chrono::nanoseconds took) {
    std::string cause = "канал работает, но DNS системы " + joined(links_.primaryResolvers(), ", ") + " не отвечает";
    // Takes app_.mu itself, so it has to run before the lock below.
    saveIncident(active, cause);
    // The channel answered, so the miss count and the network state are those of
    // a good probe; but the system cannot use it, so no connection is recorded.
    std::lock_guard lk(app_.mu);
    app_.fails = 0;
    app_.latencyMs = wholeMs(took).count();
    app_.stackFails = 0;
    app_.netLost = false;
    app_.tried.clear();
    app_.lastError = cause;
    app_.verified = false;
}

void healthLoop::noteStackMiss(int active, const Error& cause) {
    bool restart;
    {
        std::lock_guard lk(app_.mu);
        // The first finding is only counted; the second in a row may restart. Inside the
        // 120-second gap the count keeps growing, and the restart follows at the first finding
        // after the gap has passed.
        int previous = app_.stackFails;
        app_.stackFails = previous + 1;
        app_.verified = false;
        app_.lastError = "приложения не проходят через канал";
        SysTime t = now();
        restart = shouldRestartStack(previous, app_.stackRestart, t);
        if (restart) {
            // Starting again from 0 means two further findings are needed before another restart.
            app_.stackFails = 0;
            app_.stackRestart = t;
        }
    }
    // The decision was made under the lock, but the actions run outside it because both methods
    // lock app_.mu themselves.
    if (!restart) return;
    saveIncident(active, "канал жив, а приложения через него не проходят: " + cause.message);
    reconnect(active, "приложения не проходили через канал, поднимаю его заново");
}

void healthLoop::noteMiss(int active, const Error& cause) {
    std::string phrase = links_.human(cause.message);
    int fails;
    size_t recent;
    bool flicker, autoFailover;
    {
        std::lock_guard lk(app_.mu);
        app_.verified = false;
        app_.fails += 1;
        app_.latencyMs = 0;
        app_.lastError = phrase;
        app_.misses.push_back(now());
        // The window is trimmed on each miss, which keeps the list from growing without end.
        auto [kept, f] = flickering(std::move(app_.misses), now());
        app_.misses = std::move(kept);
        flicker = f;
        fails = app_.fails;
        recent = app_.misses.size();
        autoFailover = app_.autoFailover;
    }
    event(app_.log.get(), "warn", "промах", {{"канал", channelID(active)}, {"подряд", fails}, {"за_3_минуты", recent}});
    ChannelList list = app_.channels();
    // With fewer than two channels there is nowhere to go, so the miss is only recorded.
    if (!autoFailover || !list || list->size() < 2) return;
    // Two misses in a row are enough. The flicker rule catches a channel that recovers between
    // misses and so never reaches two.
    if (fails >= 2)
        switchAway(active, "канал не ответил на проверки подряд");
    else if (flicker)
        switchAway(active, "канал мигает: много промахов за 3 минуты");
}

void healthLoop::reconnect(int active, const std::string& why) {
    // Dumped before connectChannel acts, so that the tail still belongs to the failure.
    dumpEngineTail(why);
    {
        std::lock_guard lk(app_.mu);
        app_.latencyMs = 0;
        app_.lastError = why;
        app_.verified = false;
    }
    // Despite its name err is true on success, here and in switchAway; the error may be read only
    // when it is false.
    Status err = links_.connectChannel(active);
    links_.diagnostic("auto_switch", err, active, active);
    event(app_.log.get(), "warn", "переподключение",
          {{"канал", channelID(active)}, {"причина", why}, {"ошибка", err ? std::string() : err.error().message}});
    std::string phrase = err ? std::string() : links_.human(err.error().message);
    std::lock_guard lk(app_.mu);
    if (!err) {
        app_.lastError = phrase;
    } else {
        // Success does not set verified: that waits for the next good probe in noteAlive.
        app_.netLost = false;
        app_.lastError.clear();
    }
}

void healthLoop::switchAway(int from, const std::string& why) {
    Journal* log = app_.log.get();
    dumpEngineTail(why);
    {
        std::lock_guard lk(app_.mu);
        // Channels already left or chosen are remembered until a probe succeeds. If 0 gave way to
        // 1 and 1 fails before a good probe, the set holds 0 and 1, and the search moves on to 2
        // instead of going back.
        app_.tried.insert(from);
    }
    ChannelList list = app_.channels();
    if (!list) list = std::make_shared<const std::vector<Channel>>();
    auto idOf = [&](int i) {
        return i >= 0 && static_cast<size_t>(i) < list->size() ? (*list)[static_cast<size_t>(i)].ID : std::string("нет");
    };
    for (int candidate : switchOrder(*list, from)) {
        {
            std::lock_guard lk(app_.mu);
            if (app_.tried.count(candidate)) continue;
        }
        // Each channel has its own check entry, so a spare is tested without leaving the current
        // one: candidate 2 is asked on port 24112. A silent spare is not added to tried and may be
        // asked again at the next attempt.
        auto took = links_.ask(kCheckPortBase + candidate, app_.engineSecret, probeTargets().front());
        if (!took) {
            event(log, "warn", "запасной_канал_не_отвечает", {{"канал", idOf(candidate)}, {"ошибка", took.error()}});
            continue;
        }
        {
            std::lock_guard lk(app_.mu);
            app_.tried.insert(candidate);
        }
        Status err = links_.switchChannel(candidate);
        // A full connect is the fallback when switching fails. If that fails too, the loop goes on
        // to the next candidate.
        if (!err) err = links_.connectChannel(candidate);
        links_.diagnostic("auto_switch", err, from, candidate);
        event(log, "warn", "смена_канала",
              {{"с", idOf(from)},
               {"на", idOf(candidate)},
               {"причина", why},
               {"запасной_мс", wholeMs(*took)},
               {"ошибка", err ? std::string() : err.error().message}});
        if (err) return;
    }
    event(log, "warn", "смены_канала_не_было", {{"канал", idOf(from)}, {"причина", "запасные каналы не отвечают"}});
    std::lock_guard lk(app_.mu);
    // Every candidate was passed over or failed, so the memory is wiped and the next attempt may
    // consider them all again.
    app_.tried.clear();
}

void healthLoop::saveIncident(int active, const std::string& cause) {
    SysTime t = now();
    {
        std::lock_guard lk(app_.mu);
        // Incidents less than 600 seconds after the last one leave neither a file nor a journal
        // entry here. The time is claimed under the lock before the snapshot is gathered, so a
        // failed write uses up the interval as well.
        if (t - app_.lastIncident < kIncidentGap) return;
        app_.lastIncident = t;
    }
    std::string name = incidentFileName(t);
    std::string dir = app_.stateDir.empty() ? "." : app_.stateDir;
    writeSnapshot(dir + "/" + name, incidentText(t, channelID(active), cause, links_.networkSnapshot()));
    event(app_.log.get(), "warn", "снимок_сбоя", {{"файл", name}, {"причина", cause}});
}

void healthLoop::dumpEngineTail(const std::string& reason) {
    // A failed dump is only logged; the reconnect or switch that asked for it goes ahead.
    if (Status st = links_.dumpEngine(reason); !st)
        event(app_.log.get(), "warn", "журнал_ядра_не_сохранён", {{"ошибка", st.error()}});
}

}  // namespace velor
