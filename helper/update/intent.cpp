// The connection intent across an application update: recorded before the
// application quits for the installation, consumed by the next build's user
// helper, which keeps or restores the same channel until it expires. Any
// manual connection action of the user meanwhile cancels it.
#include "helper/update/intent.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "common/read_file.h"
#include "helper/app.h"
#include "helper/build_number.h"
#include "buildinfo/settings.h"
#include "helper/tunnel/autoconnect.h"
#include "feed/feed.h"
#include "helper/update/update.h"
#include "helper/update/updater.h"

namespace velor {

namespace {

namespace jf = jsonfield;
using http::Request;
using http::Response;

// handleUpdateIntent cuts a longer body to this size instead of refusing it outright; a cut inside
// the object leaves broken JSON, which is answered with 400.
constexpr size_t kMaxIntentBody = 1024;
constexpr size_t kMaxIntentFile = 4096;
// Seconds, used twice: added to the clock when an intent is written, and as the upper bound when
// one is checked. The writer and the checker are different builds, so a build that shortens it
// refuses fresh intents of a build with the longer life.
constexpr int64_t kIntentLife = 900;

std::string intentPath(const App& app) { return app.stateDir + "/update-intent.json"; }

bool rightCapability(const std::shared_ptr<AppUpdater>& u, const Request& r) {
    return u && sameCapability(u->capability, r.header(kUpdateSessionHeader));
}

Result<updateConnectionIntent> readIntent(const App& app) {
    auto text = readOwnFileUpTo(intentPath(app), kMaxIntentFile);
    if (!text) return fail(text.error());
    return decodeUpdateIntent(*text);
}

}  // namespace

// Checks only the shape of the record. Expiry, user and build are left to the callers, which
// compare the build differently: validUpdateIntent wants equality, updateStopAllowed a newer one.
Result<updateConnectionIntent> decodeUpdateIntent(std::string_view text) {
    auto j = readJSON(text);
    if (!j || !j->is_object()) return fail("повреждено намерение обновления");
    updateConnectionIntent in;
    if (!jf::readBool(*j, "running", "", in.Running) || !jf::readInt(*j, "build", "", in.Build) ||
        !jf::readInt(*j, "uid", "", in.UID) || !jf::readText(*j, "channel", "", in.Channel) ||
        !jf::readInt(*j, "expires", "", in.Expires))
        return fail("повреждено намерение обновления");
    return in;
}

std::string encodeUpdateIntent(const updateConnectionIntent& in) {
    nlohmann::ordered_json j;
    j["running"] = in.Running;
    j["build"] = in.Build;
    j["uid"] = in.UID;
    j["channel"] = in.Channel;
    j["expires"] = in.Expires;
    // The replace handler substitutes invalid UTF-8 in a channel id; the default handler would
    // throw here.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool validUpdateIntent(const updateConnectionIntent& in, int64_t build, int64_t uid, SysTime t) {
    int64_t now = unixSeconds(t);
    // The expiry must lie ahead, but by no more than one lifetime: at now = 1000, values from 1001
    // to 1900 pass. The upper bound drops an intent that a clock set back would otherwise keep
    // alive too long.
    return in.Build == build && in.UID == uid && now < in.Expires && now + kIntentLife >= in.Expires &&
           !in.Channel.empty();
}

void clearUpdateIntent(UserApp& app) {
    std::lock_guard lk(app.updateIntentMu);
    // Raised under the same lock as the removal, so a handleUpdateIntent already under way sees
    // the change and does not write the file again.
    ++app.updateIntentGeneration;
    ::unlink(intentPath(app).c_str());
}

// Call this before a manual connection action and the returned function once it has ended; until
// then handleUpdateIntent answers 409. The returned function keeps a plain pointer, so app must
// outlive it.
std::function<void()> beginUpdateManualAction(UserApp& app) {
    {
        std::lock_guard lk(app.updateIntentMu);
        ++app.updateIntentGeneration;
        ++app.updateManualActive;
        ::unlink(intentPath(app).c_str());
    }
    UserApp* a = &app;
    // Shared, because copies of a std::function copy their captures: whichever copy runs first
    // ends the action, and later calls do not lower the count again.
    auto ended = std::make_shared<bool>(false);
    return [a, ended] {
        if (*ended) return;
        *ended = true;
        std::lock_guard lk(a->updateIntentMu);
        // The second raise catches a request that began during the action. If the start made the
        // generation 6 and the request noted 6, the end makes it 7, and the request is refused
        // although the active count is back to 0.
        ++a->updateIntentGeneration;
        --a->updateManualActive;
        ::unlink(intentPath(*a).c_str());
    };
}

bool updateStopAllowed(UserApp& app, const Request& r) {
    if (r.queryValue("reason") != std::optional<std::string>("update")) return false;
    auto u = app.updates;
    if (!rightCapability(u, r)) return false;
    auto in = readIntent(app);
    if (!in) return false;
    // Asked in the old build, so the intent must name a newer one. An intent therefore has to be
    // recorded before a stop with reason=update is allowed.
    return in->UID == static_cast<int64_t>(::getuid()) && unixSeconds(now()) < in->Expires && u->build < in->Build;
}

Response handleUpdateIntent(UserApp& app, const Request& r) {
    uint64_t generation;
    {
        std::lock_guard lk(app.updateIntentMu);
        // Noted before the slower work below, which runs without this lock; the comparison before
        // the write reveals any manual action in between.
        generation = app.updateIntentGeneration;
    }
    auto u = app.updates;
    if (!rightCapability(u, r)) return Response::text(401, "доступ запрещён");

    auto body = readJSON(std::string_view(r.body).substr(0, kMaxIntentBody));
    int64_t build = 0;
    if (!body || !body->is_object() || !body->contains("build") || !jf::readInt(*body, "build", "", build))
        return Response::text(400, kUpdateBadRequest);

    std::string feedText;
    {
        std::lock_guard lk(u->mu);
        feedText = u->metadata.Feed;
    }
    UpdateFeed feed;
    // The stored feed is verified again, and its single item must carry exactly the requested
    // build. With build 118 running and a feed for 120, a request for 120 passes, while 118, 119
    // and 121 get 403.
    auto signedPart = verifyAppcastFeed(feedText, u->key);
    if (!signedPart || !decodeUpdateFeed(*signedPart, feed) || feed.Items.size() != 1 ||
        feed.Items[0].Version != std::to_string(build) || u->build >= build)
        return Response::text(403, "выпуск не подтверждён");

    auto state = u->active();
    if (!state) return updateJSONReply(state.error());
    updateConnectionIntent in;
    // An intent is recorded even when nothing is running: it still permits the update's stop, but
    // restoreUpdateIntent then consumes it without connecting.
    in.Running = state->Running;
    in.Build = build;
    in.UID = static_cast<int64_t>(::getuid());
    in.Channel = state->Channels[static_cast<size_t>(state->Active)].ID;
    in.Expires = unixSeconds(now()) + kIntentLife;

    // Held through both the check and the write: a manual action either comes first and is seen
    // here, or waits and then deletes the file just written.
    std::lock_guard lk(app.updateIntentMu);
    if (app.updateIntentGeneration != generation || app.updateManualActive > 0)
        return Response::text(409, "подключение изменено пользователем");
    if (Status st = writePrivateAtomic(intentPath(app), encodeUpdateIntent(in)); !st) return updateJSONReply(st.error());
    return updateJSONReply(nlohmann::json());
}

// Returns true when the background restore was started, not when the connection is up. The intent
// is used up even when the result is false.
bool restoreUpdateIntent(UserApp& app, intentLinks links, const std::string& buildSetting) {
    auto text = readOwnFileUpTo(intentPath(app), kMaxIntentFile);
    if (!text) return false;
    clearUpdateIntent(app);  // consumed, whatever follows
    auto build = validUpdateBuild(buildSetting);
    auto in = decodeUpdateIntent(*text);
    if (!build || !in) return false;
    if (!validUpdateIntent(*in, *build, static_cast<int64_t>(::getuid()), now()) || !in->Running) return false;

    std::stop_source ctx;
    auto queue = std::make_shared<Notify>();
    {
        std::lock_guard lk(app.mu);
        // One startup connection at a time owns this slot; if it is taken, the restore gives way.
        if (app.startupCancel) return false;
        // Copies of a stop_source share one state, so this cancel, the shutdown callback and the
        // expiry thread all end the same attempt.
        app.startupCancel = [ctx]() mutable { ctx.request_stop(); };
        app.startupNotify = queue;
    }
    updateConnectionIntent intent = *in;
    app.startBackgroundWorker([&app, ctx, queue, intent, links = std::move(links)](std::stop_token background) mutable {
        std::stop_callback onShutdown(background, [ctx]() mutable { ctx.request_stop(); });
        // The context ends at the intent's expiry.
        std::jthread expiry([ctx, expires = intent.Expires](std::stop_token st) mutable {
            // An expiry already past stops the context at once. When the worker finishes first,
            // the jthread's destructor requests a stop through st and joins.
            auto left = SysTime(std::chrono::seconds(expires)) - now();
            if (left <= SysTime::duration::zero() || sleepFor(left, st)) ctx.request_stop();
        });
        std::stop_token token = ctx.get_token();
        runStartupConnection(token, queue, std::chrono::seconds(1), [&] {
            std::lock_guard lk(app.startupIntentMu);
            return restoreAttempt(app, links, intent, token);
        });
        cancelStartupConnection(app);
    });
    return true;
}

// True also covers an expired intent and a connection that is already running. False means this
// try could not connect: no egress mark, no channel list, no such id, or a failed connect.
bool restoreAttempt(App& app, const intentLinks& links, const updateConnectionIntent& intent, std::stop_token ctx) {
    // The context ends at the expiry; the clock is asked too, so that a
    // connection that took until past it is undone whoever noticed first.
    auto ended = [&] { return ctx.stop_requested() || unixSeconds(now()) >= intent.Expires; };
    if (ended()) return true;
    // Must come before app.running is read, so that the decision rests on the synchronized state.
    links.sync();
    {
        std::lock_guard lk(app.mu);
        if (app.running) return true;  // the running connection stays untouched
    }
    if (links.startup.egressMark().empty()) return false;
    ChannelList list = app.channels();
    if (!list) return false;
    std::optional<int> index;
    // Looked up by id because positions may have changed across the update: an id saved from index
    // 1 may now be at index 0. With duplicate ids the first one wins.
    for (size_t i = 0; i < list->size() && !index; ++i)
        if ((*list)[i].ID == intent.Channel) index = static_cast<int>(i);
    if (!index) return false;
    if (!links.startup.connectChannel(*index)) return false;
    // Connecting may outlast the intent, so the deadline is checked again. The try counts as done
    // whether or not the disconnect succeeds.
    if (ended()) (void)links.startup.disconnect();
    return true;
}

}  // namespace velor
