/*
 * Keeps the current traffic rates up to date from the engine's stream of JSON lines, and measures
 * download speed on request by timing a ranged HTTPS download through the engine's SOCKS5 entry.
 * The traffic loop runs one reading after another for as long as the engine runs, publishing rates
 * through atomics in the app and writing a summary to the journal about once a minute. The speed
 * check is a separate one-shot path: it dials the entry, sends the request and hands the body to a
 * timing routine that knows nothing of the network.
 */
#include "helper/tunnel/meters.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json_reader.h"
#include "helper/app.h"
#include "helper/journal.h"
#include "helper/net/http.h"
#include "helper/net/tls.h"
#include "helper/tunnel/engine_dial.h"
#include "helper/tunnel/health.h"

namespace velor {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kMinute = std::chrono::seconds(60);

bool engineRunning(App& app) {
    // The answer is only a snapshot: the engine may stop as soon as the lock is released, so the
    // loops ask again and again.
    std::lock_guard lk(app.mu);
    return app.running;
}

}  // namespace

// --- traffic ---

void notePeak(UserApp& app, int64_t bps) {
    int64_t cur = app.peakBps.load();
    // A failed exchange reloads cur with the value now stored, so the loop ends once that value is
    // at least bps. A plain store could overwrite a higher peak set meanwhile by another thread.
    while (bps > cur && !app.peakBps.compare_exchange_weak(cur, bps)) {
    }
}

Status readTraffic(UserApp& app, int port, const std::string& secret, std::stop_token stop) {
    constexpr auto kOpenLimit = std::chrono::seconds(10);
    httpClientOptions o;
    engineHolder engine = serviceEngine(app);
    o.dial = [&](const callContext& ctx, const httpRequest&) {
        return dialEnginePort(ctx.within(kOpenLimit), port, engine);
    };
    httpRequest req;
    req.scheme = "http";
    req.host = "127.0.0.1:" + std::to_string(port);
    req.target = "/traffic";
    req.headers = {{"Authorization", "Bearer " + secret}, {"User-Agent", "velor"}};
    req.sayClose = false;
    // Written, and its header read, within 10 seconds of the vouched dial.
    auto x = httpClient(std::move(o)).send({}, req, kOpenLimit);
    if (!x) return fail(x.error());
    // conn belongs to x, and wake is declared after x, so wake is destroyed first. Its destructor
    // waits for a callback running on another thread, so shutdownBoth cannot reach a connection
    // already gone.
    netConn& conn = x->stream->conn();
    // The stream has no time limit of its own once it answers; the process's
    // stop ends a read that is waiting.
    std::stop_callback wake(stop, [&] { conn.shutdownBoth(); });
    httpResponseReader& rd = *x->reply;
    if (Status st = rd.readHeader(); !st) return st;
    // Lifted only after the header has arrived, so an engine that accepts the request and stays
    // silent still fails within the opening limit.
    conn.setDeadline(MonoTime::max());
    if (rd.status() != 200) return fail("ядро отказало в потоке трафика: код " + std::to_string(rd.status()));

    MonoTime minuteStart = steadyNow();
    int64_t sumDown = 0, sumUp = 0, samples = 0;
    bool any = false;
    std::string line;
    std::vector<char> buf(kChunk);
    for (;;) {
        if (stop.stop_requested()) return {};
        auto got = rd.readBody(buf.data(), buf.size());
        // After a stop request, a failed read is the expected result of the shutdown above and
        // counts as a normal end.
        if (!got) return stop.stop_requested() ? Status{} : Status(fail(got.error()));
        // A stream that closes before its first sample is waited on like a
        // refusal, so an engine that keeps closing it is not asked in a busy loop.
        if (*got == 0) return any ? Status{} : Status(fail("ядро закрыло поток трафика"));
        // Reads do not follow line borders: one chunk may hold several samples or end inside one,
        // so an unfinished line stays in line until the next read.
        for (size_t i = 0; i < *got; ++i) {
            char ch = buf[i];
            if (ch != '\n') {
                line += ch;
                // A line past the limit ends this reading, as a scanner would.
                if (line.size() > kMaxLine) return {};
                continue;
            }
            auto parsed = readJSON(line);
            line.clear();
            if (!parsed || !parsed->is_object()) continue;
            const nlohmann::json& j = *parsed;
            auto up = j.find("up");
            auto down = j.find("down");
            if (up == j.end() || down == j.end() || !up->is_number_integer() || !down->is_number_integer()) continue;
            // The stream counts bytes and the app keeps bits: 125000 becomes 1000000.
            int64_t u = up->get<int64_t>() * 8, d = down->get<int64_t>() * 8;
            app.upBps.store(u);
            app.downBps.store(d);
            sumUp += u;
            sumDown += d;
            ++samples;
            any = true;
            MonoTime t = steadyNow();
            // The first sample more than 60 s after minuteStart closes the period and is included
            // in its averages. samples was raised just above, so the division never meets zero.
            // With 60 samples adding up to 480000000, the journal gets 8000000.
            if (t - minuteStart > kMinute) {
                event(app.log.get(), "info", "трафик_за_минуту",
                      {{"приём_бит_с", static_cast<long long>(sumDown / samples)},
                       {"отдача_бит_с", static_cast<long long>(sumUp / samples)},
                       {"пик_бит_с", static_cast<long long>(app.peakBps.load())}});
                minuteStart = t;
                sumUp = sumDown = samples = 0;
            }
            if (d > 0) notePeak(app, d);
            // This returns success, so trafficLoop comes round without a pause and sets the rates
            // to 0.
            if (!engineRunning(app)) return {};
        }
    }
}

// A reading that ends without an error is followed at once by a new look at the engine; only a
// failed one is followed by a pause.
void trafficLoop(UserApp& app, std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!engineRunning(app)) {
            app.upBps.store(0);
            app.downBps.store(0);
            if (!sleepFor(std::chrono::seconds(1), stop)) return;
            continue;
        }
        int port;
        {
            // The port is copied and the lock released before the reading starts. A reading can
            // last as long as the engine runs, and holding the lock would block writers of the
            // configuration all that time.
            std::shared_lock lk(app.cfgMu);
            port = app.cfg ? static_cast<int>(app.cfg->TrafficPort) : 0;
        }
        if (Status st = readTraffic(app, port, app.engineSecret, stop); !st) {
            // Two seconds before the next try, looking at the engine halfway so
            // that the rates drop soon after it stopped.
            if (!sleepFor(std::chrono::seconds(1), stop)) return;
            // Going back to the top is what clears the rates there.
            if (!engineRunning(app)) continue;
            if (!sleepFor(std::chrono::seconds(1), stop)) return;
        }
    }
}

// --- speed ---

int64_t bitsPerSecond(int64_t bytes, std::chrono::nanoseconds d) {
    // Clocks may give the same time twice, so an empty interval yields 0 instead of a division by
    // zero.
    if (d.count() <= 0) return 0;
    // In 64 bits the product would overflow above about 1.15 GB. 12500000 bytes in one second give
    // 100000000.
    __int128 v = static_cast<__int128>(bytes) * 8 * 1'000'000'000 / d.count();
    return static_cast<int64_t>(v);
}

Result<int64_t> measureSpeed(const bodyReader& body, const monoClock& clock) {
    std::vector<char> buf(kChunk);
    bool haveFirst = false, haveWindow = false;
    MonoTime first{}, windowStart{}, t{};
    int64_t total = 0, window = 0;
    for (;;) {
        auto got = body(buf.data(), buf.size());
        // The clock is read before the result is looked at, so at the end of the body t is the
        // moment the end was seen, and that last wait counts in the interval.
        t = clock();
        // A failed read discards what was measured so far, even when the window was already long
        // enough.
        if (!got) return fail(got.error());
        if (*got == 0) break;
        auto n = static_cast<int64_t>(*got);
        if (!haveFirst) {
            haveFirst = true;
            first = t;
            continue;
        }
        total += n;
        // With reads at 0, 1, 2.5, 4 and 6.2 s, the one at 2.5 s opens the window, and its bytes
        // are left out because they arrived before the window began. Those at 4 and 6.2 s are
        // counted, over 3.7 s.
        if (t - first >= std::chrono::seconds(2)) {
            if (!haveWindow) {
                haveWindow = true;
                windowStart = t;
            } else {
                window += n;
            }
        }
        if (t - first >= std::chrono::seconds(6)) break;
    }
    if (haveWindow && t - windowStart >= std::chrono::seconds(1)) return bitsPerSecond(window, t - windowStart);
    if (haveFirst && total > 0 && t > first) return bitsPerSecond(total, t - first);
    return fail("недостаточно данных для проверки");
}

const speedTarget& speedTestTarget() {
    static const speedTarget t{"cachefly.cachefly.net"};
    return t;
}

Result<int64_t> speedCheckThrough(const speedTarget& t, int port, const std::string& secret,
                                  const engineHolder& engine) {
    callContext ctx;
    // One deadline is shared by the dial and the request, so a slow dial leaves less time for the
    // download.
    ctx.deadline = steadyNow() + kSpeedCheckLimit;
    // The entry first: the trust store is read only for a channel that answered.
    auto conn = dialEngineEntry(ctx, loopEntry(port, secret, engine), {t.host, t.port});
    if (!conn) return fail(conn.error());
    httpClientOptions o;
    auto settings = tlsConfig::systemTrust(t.host);
    if (!settings) return fail(settings.error());
    o.tls = std::move(*settings);
    o.dial = dialed(std::move(*conn));
    httpRequest req;
    // The usual HTTPS port is left out of the host; 8443 would be appended as ":8443".
    req.host = t.port == 443 ? t.host : t.host + ":" + std::to_string(t.port);
    req.target = t.path;
    // Asking for identity keeps the body uncompressed, so the counted bytes are those of the file.
    req.headers = {{"Range", t.range}, {"User-Agent", "Mozilla/5.0"}, {"Accept-Encoding", "identity"}};
    auto x = httpClient(std::move(o)).send(ctx, req);
    if (!x) return fail(x.error());
    httpResponseReader& rd = *x->reply;
    if (Status st = rd.readHeader(); !st) return fail(st.error());
    // A plain 200 would mean the range was ignored, so it is refused as well.
    if (rd.status() != 206) return fail("источник ответил " + std::to_string(rd.status()));
    return measureSpeed([&](char* b, size_t n) { return rd.readBody(b, n); }, [] { return steadyNow(); });
}

Result<int64_t> speedCheck(UserApp& app) {
    int port;
    {
        // Held only to copy the port, not during the download.
        std::shared_lock lk(app.cfgMu);
        port = app.cfg ? static_cast<int>(app.cfg->EnginePort) : 0;
    }
    return speedCheckThrough(speedTestTarget(), port, app.engineSecret, serviceEngine(app));
}

}  // namespace velor
