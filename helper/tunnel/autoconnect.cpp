/*
 * Connects a channel in the background at start-up and retries until an attempt reports done or is
 * cancelled. startAutoconnect claims a slot, made of startupCancel and startupNotify under app.mu,
 * and hands the loop to a background worker that runs startupAttempt under startupIntentMu. Ticks
 * and profile notices wake the loop through the queue, and cancellation reaches it through the
 * stop source. Once the slot is emptied, by the worker or by a cancel, a later startAutoconnect
 * can claim it.
 */
#include "helper/tunnel/autoconnect.h"

#include <thread>

#include "common/clock.h"
#include "common/text.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/journal.h"

namespace velor {

namespace {

// Ends the attempt that holds the slot with this queue; a newer attempt that
// took the slot meanwhile keeps it.
void endStartupConnection(UserApp& app, const std::shared_ptr<Notify>& queue) {
    // Swapped out under the lock but called after it, because request_stop() runs registered stop
    // callbacks on the calling thread; this way none of them runs with app.mu held.
    std::function<void()> cancel;
    {
        std::lock_guard lk(app.mu);
        if (app.startupNotify != queue) return;
        cancel.swap(app.startupCancel);
        app.startupNotify.reset();
    }
    if (cancel) cancel();
}

}  // namespace

std::optional<int> startupChannelIndex(App& app, const std::function<bool()>& awaitingCenterProfile) {
    return startupChannelIndex(app, awaitingCenterProfile, build::labEnabled());
}

std::optional<int> startupChannelIndex(App& app, const std::function<bool()>& awaitingCenterProfile, bool labBuild) {
    if (awaitingCenterProfile()) return std::nullopt;
    ChannelList list = app.channels();
    if (!list || list->empty()) return std::nullopt;
    if (labBuild) return app.rememberedChannel();
    if (startsWith(list->front().ID, "center-")) return app.rememberedChannel();
    return std::nullopt;
}

// True also covers the cases where retrying is pointless: cancelled, autoconnect off or an engine
// already running. An empty mark, no channel or a failed connect gives false, so the loop tries
// again.
bool startupAttempt(UserApp& app, const startupLinks& links, std::stop_token ctx) {
    if (ctx.stop_requested() || !app.autoconnectWanted()) return true;
    {
        std::lock_guard lk(app.mu);
        if (app.running) return true;
    }
    if (links.egressMark().empty()) return false;
    auto index = startupChannelIndex(app, links.awaitingCenterProfile);
    if (!index) return false;
    std::string id = "нет";
    // The id serves the journal alone: an index outside the list is logged with the placeholder
    // and still passed to connectChannel.
    if (ChannelList list = app.channels(); list && *index >= 0 && static_cast<size_t>(*index) < list->size())
        id = (*list)[static_cast<size_t>(*index)].ID;
    if (Status st = links.connectChannel(*index); !st) {
        event(app.log.get(), "warn", "автоподключение_при_запуске", {{"канал", id}, {"ошибка", st.error()}});
        return false;
    }
    if (ctx.stop_requested()) {
        // The user acted while the engine was starting: the connection is not wanted.
        (void)links.disconnect();
        return true;
    }
    {
        std::lock_guard lk(app.mu);
        app.lastError.clear();
    }
    event(app.log.get(), "info", "автоподключение_при_запуске", {{"канал", id}});
    return true;
}

// Ticks during a long attempt collapse: with a 10-second interval and a 25-second attempt, those
// at 10 and 20 leave one immediate retry. On return the jthread destructor stops and joins the
// ticker.
void runStartupConnection(std::stop_token ctx, const std::shared_ptr<Notify>& queue, std::chrono::nanoseconds interval,
                          const std::function<bool()>& attempt) {
    // Ticks go into the same one-slot queue as wake-ups: either means "try again".
    std::jthread ticker([queue, interval](std::stop_token st) {
        while (sleepFor(interval, st)) queue->notify();
    });
    for (;;) {
        if (ctx.stop_requested() || attempt()) return;
        if (!queue->wait(ctx)) return;
    }
}

void startAutoconnect(UserApp& app, startupLinks links) {
    std::stop_source ctx;
    auto queue = std::make_shared<Notify>();
    {
        std::lock_guard lk(app.mu);
        if (app.startupCancel) return;
        app.startupCancel = [ctx]() mutable { ctx.request_stop(); };
        app.startupNotify = queue;
    }
    app.startBackgroundWorker([&app, ctx, queue, links = std::move(links)](std::stop_token background) mutable {
        // The process's shutdown ends the attempt like a user's cancel.
        std::stop_callback onShutdown(background, [ctx]() mutable { ctx.request_stop(); });
        std::stop_token token = ctx.get_token();
        runStartupConnection(token, queue, kStartupRetry, [&] {
            std::lock_guard lk(app.startupIntentMu);
            return startupAttempt(app, links, token);
        });
        endStartupConnection(app, queue);
    });
}

// Does not wait for startupIntentMu, so an attempt inside connectChannel carries on and notices
// the stop afterwards.
void cancelStartupConnection(UserApp& app) {
    std::function<void()> cancel;
    {
        std::lock_guard lk(app.mu);
        cancel.swap(app.startupCancel);
        app.startupNotify.reset();
    }
    if (cancel) cancel();
}

// The copied shared_ptr keeps the queue alive if the slot is emptied before notify().
void notifyStartupProfile(UserApp& app) {
    std::shared_ptr<Notify> queue;
    {
        std::lock_guard lk(app.mu);
        queue = app.startupNotify;
    }
    if (queue) queue->notify();
}

}  // namespace velor
