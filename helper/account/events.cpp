/*
 * A worker keeps one event stream open for the current selection of token, personal channel and
 * server list, and turns its events into account refreshes. runAccountEvents waits, takes a
 * selection, and runs consumeAccountEvents on a second thread while it compares the selection
 * again about once a second. That thread opens a session, feeds the stream to readAccountEvents,
 * and its callback updates the profile under mu before asking for a refresh. A changed selection
 * cancels the stream and reconnects at once, while a stream that ended by itself is followed by a
 * growing, jittered wait.
 */
#include "helper/account/events.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "common/text.h"
#include "helper/account/center_account.h"
#include "helper/account/center_session.h"
#include "helper/app.h"
#include "platform/platform.h"

namespace velor {

namespace {

constexpr size_t kLineStart = 4096;
constexpr size_t kLineLimit = 16384;
constexpr auto kSelectionCheck = std::chrono::seconds(1);
constexpr auto kEventsRetryFloor = std::chrono::seconds(5);
constexpr auto kEventsRetryCeiling = std::chrono::seconds(60);
constexpr auto kLongLived = std::chrono::seconds(60);
constexpr auto kFirstDelay = std::chrono::seconds(2);
constexpr auto kWakeSpread = std::chrono::seconds(3);

// The name includes its colon and must start the line; the rest is trimmed, so "id: 42" yields
// "42". A line shorter than the name simply does not match, and out is then left alone.
bool fieldOf(std::string_view line, std::string_view name, std::string& out) {
    if (line.substr(0, name.size()) != name) return false;
    out = std::string(trimSpace(line.substr(name.size())));
    return true;
}

}  // namespace

streamLimits& accountEventLimits() {
    static streamLimits limits{std::chrono::seconds(10), std::chrono::seconds(65)};
    return limits;
}

Status readAccountEvents(const byteSource& read, const std::function<void(const std::string&, bool)>& callback) {
    std::string buf;
    buf.reserve(kLineStart);
    std::string line, id, kind, last;
    char chunk[kLineStart];
    size_t start = 0;  // where the unparsed bytes of buf begin
    for (;;) {
        // Every complete line in the buffer first.
        for (;;) {
            size_t lf = buf.find('\n', start);
            if (lf == std::string::npos) break;
            std::string_view l(buf.data() + start, lf - start);
            start = lf + 1;
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (l.size() > kLineLimit) return fail("event stream: line too long");
            if (l.empty()) {
                // The last delivered id lives only for this one parse, so a repeat is dropped
                // within a stream but can be delivered again after a reconnect.
                bool deliver = !id.empty() && id != last && (kind == "account" || kind == "revoked");
                if (deliver) {
                    last = id;
                    bool revoked = kind == "revoked";
                    callback(id, revoked);
                    if (revoked) return {};
                }
                // Both fields are cleared even when nothing was delivered, so an event lacking its
                // own id or kind cannot borrow them from the one before.
                id.clear();
                kind.clear();
                continue;
            }
            if (!fieldOf(l, "id:", id)) (void)fieldOf(l, "event:", kind);
        }
        buf.erase(0, start);
        start = 0;
        // A line still open past the limit (a CR of its end may yet come).
        if (buf.size() > kLineLimit + 1) return fail("event stream: line too long");
        // The request is at least one byte, because the check above leaves buf at 16385 bytes or
        // fewer; a result of 0 can therefore be taken as the end of input. The largest buffer,
        // 16386 bytes, is exactly a full 16384-byte line with its CR and LF.
        auto got = read(chunk, std::min(sizeof chunk, kLineLimit + 2 - buf.size()));
        if (!got) return fail(got.error());
        if (*got == 0) return fail("EOF");
        buf.append(chunk, *got);
    }
}

std::chrono::nanoseconds nextEventDelay(std::chrono::nanoseconds previous, std::chrono::nanoseconds lived,
                                        const std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>& jitter) {
    std::chrono::nanoseconds d = kEventsRetryFloor;
    // After a short-lived stream a previous wait of 0 gives 5 seconds, 8 gives 16, and 40 gives 80
    // cut to 60. The caller passes back the wait with its jitter included, so the doubling starts
    // from that sum.
    if (lived <= kLongLived) d = std::clamp<std::chrono::nanoseconds>(previous * 2, kEventsRetryFloor, kEventsRetryCeiling);
    return d + jitter(d / 4);
}

// --- the worker ---

std::optional<accountEventSelection> CenterAccount::eventSelection() {
    // Takes mu and then app.mu inside it, so other code that needs both must keep this order, and
    // callers here enter without mu. The app.mu lock is dropped again before app.channels() is
    // called.
    std::lock_guard lk(mu);
    if (token.empty() || profile.DeviceID.empty()) return std::nullopt;
    int index = 0;
    {
        std::lock_guard run(app.mu);
        index = app.active;
    }
    ChannelList current = app.channels();
    // The index and the list are read at separate moments, so the index is checked against the
    // list actually obtained.
    if (!current || index < 0 || static_cast<size_t>(index) >= current->size()) return std::nullopt;
    auto converted = profile.channels(list);
    if (!converted) return std::nullopt;
    const std::string& id = (*current)[static_cast<size_t>(index)].ID;
    // The active channel is looked up by id in the converted profile, and the profile's copy is
    // returned. An active channel that is not in the profile gives no selection, and so no stream.
    for (auto& c : *converted)
        if (c.ID == id) return accountEventSelection{token, std::move(c), list};
    return std::nullopt;
}

// Returns false only for a stop. True means either that the delay ran out or that the selection
// appeared, vanished or changed, so a sign-in or channel switch does not sit out a long backoff.
bool CenterAccount::waitEventRetry(std::stop_token stop, std::chrono::nanoseconds delay) {
    auto start = eventSelection();
    MonoTime end = steadyNow() + delay;
    for (;;) {
        if (stop.stop_requested()) return false;
        auto left = end - steadyNow();
        if (left <= std::chrono::nanoseconds(0)) return true;
        if (!sleepFor(std::min<std::chrono::nanoseconds>(left, kSelectionCheck), stop)) return false;
        auto now = eventSelection();
        if (now.has_value() != start.has_value() || (now && !now->same(*start))) return true;
    }
}

void CenterAccount::runAccountEvents(std::stop_token stop) {
    std::chrono::nanoseconds delay = randomUpTo(random, kFirstDelay);
    for (;;) {
        if (stop.stop_requested() || !waitEventRetry(stop, delay)) return;
        auto selection = eventSelection();
        if (!selection) {
            delay = kEventsRetryFloor;
            continue;
        }
        MonoTime started = steadyNow();
        std::stop_source streamStop;
        std::stop_source ended;  // the stream's end, reported once
        // The thread gets its own copy of the selection but refers to streamStop and ended on this
        // stack frame, so it has to be joined before this pass of the loop ends.
        std::thread task([this, &streamStop, &ended, sel = *selection] {
            (void)consumeAccountEvents(callContext{streamStop.get_token()}, sel);
            ended.request_stop();
        });
        bool changed = false, stopped = false;
        while (!ended.stop_requested()) {
            std::stop_source wake;
            {
                // A stop callback registered after the stop was requested runs immediately, so a
                // stop or stream end arriving just before this point still cuts the sleep short.
                std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
                std::stop_callback onEnd(ended.get_token(), [&wake] { wake.request_stop(); });
                (void)sleepFor(kSelectionCheck, wake.get_token());
            }
            if (ended.stop_requested()) break;
            if (stop.stop_requested()) {
                stopped = true;
                break;
            }
            auto now = eventSelection();
            if (!now || !now->same(*selection)) {
                changed = true;
                break;
            }
        }
        if (changed || stopped) streamStop.request_stop();
        task.join();
        if (stopped) return;
        if (changed) {
            // With a zero delay waitEventRetry returns at once, and the new selection is taken
            // without backoff.
            delay = std::chrono::nanoseconds(0);
            continue;
        }
        delay = nextEventDelay(delay, steadyNow() - started,
                               [this](std::chrono::nanoseconds max) { return randomUpTo(random, max); });
    }
}

Status CenterAccount::consumeAccountEvents(const callContext& ctx, const accountEventSelection& selection) {
    auto session = openPersonalSession(ctx, selection.bootstrap, selection.channel);
    if (!session) return fail(session.error());
    if (!session->client) return fail("сессия центра закрыта");
    // Plain HTTP inside the channel's tunnel: no token, no pin.
    httpRequest req;
    req.method = "GET";
    req.scheme = "http";
    req.host = kCenterAPIHost;
    req.target = "/v1/events";
    req.headers = {{"Accept", "text/event-stream"}};
    auto stream = session->client->openStream(ctx, req, accountEventLimits());
    if (!stream) return fail(stream.error());
    httpStream& s = **stream;
    // Closing the stream is how a cancel reaches a read in progress. Declared after stream, the
    // callback is destroyed first, and its destructor waits for a running close(), so s stays
    // valid throughout.
    std::stop_callback onStop(ctx.stop, [&s] { s.close(); });
    if (s.status() != 200 || s.header("Content-Type").rfind("text/event-stream", 0) != 0)
        return fail(kEventStreamUnavailable);
    return readAccountEvents([&s](char* b, size_t n) { return s.read(b, n); },
                             [&](const std::string&, bool revoked) {
                                 // An event that arrives after the selection has moved on is
                                 // dropped, so it cannot mark a different account's subscription
                                 // inactive.
                                 auto now = eventSelection();
                                 if (!now || !now->same(selection)) return;
                                 {
                                     std::lock_guard lk(mu);
                                     ++eventRevision;
                                     if (revoked) profile.Subscription.Active = false;
                                 }
                                 // A random pause of up to 3 seconds keeps many clients told at
                                 // the same moment from refreshing together. Cancelling the stream
                                 // during the pause skips the refresh, but the revision and
                                 // subscription changes above remain.
                                 if (!sleepFor(randomUpTo(random, kWakeSpread), ctx.stop)) return;
                                 requestRefresh();
                             });
}

}  // namespace velor
