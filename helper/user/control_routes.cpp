// The core routes of the control socket.
#include <charconv>
#include <memory>

#include "common/text.h"
#include "helper/account/center.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/clear_logs.h"
#include "helper/daemon_client.h"
#include "helper/export.h"
#include "helper/journal.h"
#include "helper/net/http_server.h"
#include "helper/tunnel/autoconnect.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/meters.h"
#include "helper/update/update.h"
#include "helper/user/connect.h"
#include "helper/user/control.h"

namespace velor {

namespace {

using http::Request;
using http::Response;

// Holds the start-up intent lock (and ends a manual update action) until the
// reply has been written.
void holdUntilWritten(Response& res, std::shared_ptr<std::unique_lock<std::mutex>> lock,
                      std::function<void()> endAction) {
    // The lock goes first, then the manual action ends. unique_lock cannot be copied, so the
    // shared_ptr is what keeps this lambda copyable. A std::mutex must be unlocked by the thread
    // that locked it, so after has to run on the handler's thread.
    res.after = [lock = std::move(lock), endAction = std::move(endAction)]() mutable {
        lock.reset();
        if (endAction) endAction();
    };
}

// The channel's id for journals; "нет" when the index is outside the list.
std::string channelLabel(const ChannelList& list, int index) {
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return "нет";
    return (*list)[index].ID;
}

// Accepts a value only if the whole of it is a decimal int: "2" gives 2, while "2x", "+2", " 2"
// and a number too large for int give nothing. "-1" does parse, and is left to the bounds checks
// further on.
std::optional<int> parseIndex(const std::optional<std::string>& v) {
    if (!v || v->empty()) return std::nullopt;
    int out = 0;
    const char* b = v->data();
    const char* e = b + v->size();
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec != std::errc() || p != e) return std::nullopt;
    return out;
}

// Takes app.mu itself, so callers first leave their own locked block. An empty text clears the
// message that statusView reports.
void setLastError(UserApp& app, std::string text) {
    std::lock_guard lk(app.mu);
    app.lastError = std::move(text);
}

Journal* journal(App& app) { return app.log.get(); }

// Each poll passes through statusView, so it synchronises with the service before answering.
Response handleStatus(UserApp& app, const Request&) { return Response::json(200, statusJSON(statusView(app)).dump()); }

Response handleConnect(UserApp& app, const Request& r) {
    // Only an explicit choice is refused; a request without i goes on with the active channel.
    if (r.hasQuery("i") && !allowServerSelection(app)) return Response::text(403, "ручной выбор сервера недоступен");
    if (awaitingCenterProfile(app)) {
        static const char* kWait = "получаю профиль из центра, подключение пока недоступно";
        // Asks for the profile now, so that a later attempt can succeed. This return comes before
        // the manual action and the lock, so there is nothing to release.
        requestRefresh(app);
        setLastError(app, kWait);
        return Response::text(502, kWait);
    }
    auto endAction = beginUpdateManualAction(app);
    // Cancelling comes before locking: done afterwards, it would first have to wait for whoever
    // holds startupIntentMu. From here on the handler runs through to holdUntilWritten, which
    // hands both the lock and endAction to the response.
    cancelStartupConnection(app);
    auto lock = std::make_shared<std::unique_lock<std::mutex>>(app.startupIntentMu);

    auto asked = parseIndex(r.queryValue("i"));
    int target, previous;
    bool switchWanted;
    {
        std::lock_guard lk(app.mu);
        // A missing or unreadable i falls back to the active channel.
        target = asked ? *asked : app.active;
        app.tried.clear();
        previous = app.active;
        // With channel 1 running, i=2 asks for a switch, while i=1 goes to connectChannel and
        // starts the same channel again. When nothing runs, it is a plain start for any index.
        switchWanted = app.running && target != previous;
    }
    // Taken before the connection is touched, so that the journal names the channel asked for even
    // if the list is replaced meanwhile.
    std::string label = channelLabel(app.channels(), target);
    bool switched = false;
    Status st;
    if (switchWanted) {
        st = switchChannel(app, target);
        switched = st.has_value();
        if (!switched)
            event(journal(app), "warn", "переключение_без_перезапуска_не_вышло",
                  {{"канал", label}, {"ошибка", st.error()}});
    }
    // Reached without a switch or after a failed one. In the second case st is overwritten, so the
    // reply tells how the full start ended and the switch error stays in the journal only.
    if (!switched) st = connectChannel(app, target);

    Response res;
    if (!st) {
        diagnostic(app, "connect", st, -1, target);
        event(journal(app), "warn", "подключение_по_кнопке", {{"канал", label}, {"ошибка", st.error()}});
        std::string text = human(st);
        setLastError(app, text);
        res = Response::text(502, text);
    } else {
        // Tests switchWanted, not switched: a change of channel that needed the full start is
        // still reported as a manual switch.
        if (switchWanted) diagnostic(app, "manual_switch", st, previous, target);
        event(journal(app), "info", "подключение_по_кнопке", {{"канал", label}, {"без_перезапуска", switched}});
        setLastError(app, "");
        res = Response::ok();
    }
    holdUntilWritten(res, std::move(lock), std::move(endAction));
    return res;
}

Response handleStop(UserApp& app, const Request& r) {
    std::function<void()> endAction;
    // When updateStopAllowed accepts the request, no manual action is begun and endAction stays
    // empty, which holdUntilWritten allows for.
    if (!updateStopAllowed(app, r)) endAction = beginUpdateManualAction(app);
    cancelStartupConnection(app);
    auto lock = std::make_shared<std::unique_lock<std::mutex>>(app.startupIntentMu);
    event(journal(app), "info", "отключение_по_кнопке");
    Status st = disconnect(app);
    diagnostic(app, "disconnect", st, -1, -1);
    Response res;
    if (!st) {
        std::string text = human(st);
        setLastError(app, text);
        res = Response::text(502, text);
    } else {
        res = Response::ok();
    }
    holdUntilWritten(res, std::move(lock), std::move(endAction));
    return res;
}

Response handleCheck(UserApp& app, const Request&) {
    bool running;
    int index;
    {
        // Both values come from one locked block, so index belongs to the connection that was
        // found running.
        std::lock_guard lk(app.mu);
        running = app.running;
        index = app.active;
    }
    if (!running) return Response::text(409, "канал не подключён");
    if (app.checks) {
        // Asked only after the running test, so a request without a connection does not use up the
        // interval. Once allowed, the check counts even if the measurement fails.
        auto [allowed, remaining] = app.checks->allow(steadyNow());
        if (!allowed) return Response::text(429, retryText(remaining));
    }
    // Which channel is measured is fixed now: the list may change during the download.
    ChannelList list = app.channels();
    std::string id = channelLabel(list, index);
    // No lock is held while measuring, so the user may switch or stop meanwhile. recordSpeedCheck
    // compares index and id afterwards, and a mismatch becomes a 409 instead of a speed stored for
    // the wrong channel.
    auto bps = speedCheck(app);
    if (!bps) {
        event(journal(app), "warn", "проверка_скорости", {{"канал", id}, {"ошибка", bps.error()}});
        return Response::text(502, human(bps.error()));
    }
    auto rec = recordSpeedCheck(app, index, id, *bps);
    if (!rec) return Response::text(409, rec.error().message);
    event(journal(app), "info", "проверка_скорости", {{"канал", id}, {"бит_с", static_cast<long long>(*bps)}});
    return Response::json(200, speedCheckJSON(*rec).dump());
}

Response handleInstall(UserApp& app, const Request& r) {
    cancelStartupConnection(app);
    auto lock = std::make_shared<std::unique_lock<std::mutex>>(app.startupIntentMu);
    // The work sits in a lambda so that its many early returns still lead to holdUntilWritten
    // below. It settles what is running, refuses if that could not be restored, installs, and then
    // reconnects the same channel by ID.
    Response res = [&]() -> Response {
        bool running;
        int active;
        {
            std::lock_guard lk(app.mu);
            running = app.running;
            active = app.active;
        }
        Command status;
        status.Op = "status";
        // If the service does not answer, the values read from app above stay in force.
        if (auto reply = daemonCommand(app, status)) {
            running = reply->Running;
            if (!reply->Channels.empty()) app.setChannels(publicChannels(reply->Channels));
            ChannelList now = app.channels();
            // The route goes by the service's answer; an index outside the list
            // leaves no current channel. Only an index the list has is stored.
            bool inList = now && reply->Active >= 0 && static_cast<size_t>(reply->Active) < now->size();
            // With a list of 3, an Active of 4 gives -1: current then stays empty and a running
            // connection ends in the 409 below, while app.active keeps its old value.
            active = inList ? static_cast<int>(reply->Active) : -1;
            std::lock_guard lk(app.mu);
            app.running = running;
            if (inList) app.active = active;
        }
        ChannelList list = app.channels();
        std::string current;
        if (running && list && active >= 0 && static_cast<size_t>(active) < list->size()) current = (*list)[active].ID;
        bool provider = startsWith(current, "center-");
        // These refusals come before the installation, so a connection that could not be brought
        // back is not put at risk. A "center-" channel needs an account able to restore its
        // profile, any other channel a lab build.
        if (running) {
            if (current.empty()) return Response::text(409, "не удалось определить действующий канал; установка остановлена");
            if (!provider && !build::labEnabled())
                return Response::text(409, "сохранение прежнего канала требует лабораторной сборки владельца");
            if (provider && !app.account) return Response::text(409, "нет входа для восстановления профиля");
            if (provider && !centerCanRestoreProfile(app))
                return Response::text(409, "сначала восстановите вход в учётную запись");
        }
        Status st = installHelperForChannel(app, r.queryValue("migration_channel_id").value_or(""));
        if (!st) {
            event(journal(app), "warn", "установка_помощника", {{"ошибка", st.error()}});
            setLastError(app, human(st));
            // The reply carries the original error text, while the status document gets the plain
            // phrase.
            return Response::text(403, st.error().message);
        }
        event(journal(app), "info", "установка_помощника", {{"итог", "ok"}});
        syncFromDaemon(app);
        requestRefresh(app);
        // running and current still describe the state before the installation, whatever the
        // synchronisation above has changed in app.
        if (running) {
            Status again;
            // Only a "center-" channel has its profile applied again; for others again keeps its
            // default, success, and the search goes ahead.
            if (provider) again = app.account ? applyProfile(app) : Status(fail("не найден вход для восстановления профиля"));
            if (again) {
                ChannelList fresh = app.channels();
                int found = -1;
                // The list may have been rebuilt, so the channel is looked up by ID: if it moved
                // from index 1 to 3, connectChannel gets 3. Reusing the old index could connect a
                // different channel.
                for (size_t i = 0; fresh && i < fresh->size(); ++i)
                    if ((*fresh)[i].ID == current) {
                        found = static_cast<int>(i);
                        break;
                    }
                if (found < 0)
                    again = fail("прежний канал отсутствует после обновления; соединение не заменено другим");
                else
                    again = connectChannel(app, found);
            }
            if (!again) {
                event(journal(app), "warn", "подключение_после_установки", {{"канал", current}, {"ошибка", again.error()}});
                std::string text = human(again);
                setLastError(app, text);
                return Response::text(502, text);
            }
        }
        setLastError(app, "");
        return Response::ok();
    }();
    // No manual update action was begun here, so only the lock is released after the reply.
    holdUntilWritten(res, std::move(lock), nullptr);
    return res;
}

Response handleExport(UserApp& app, const Request& r) {
    // A request without "to" passes an empty string to exportJournals.
    auto path = exportJournals(app, r.queryValue("to").value_or(""), now());
    if (!path) {
        event(journal(app), "warn", "выгрузка_журналов", {{"ошибка", path.error()}});
        return Response::text(500, human(path.error()));
    }
    event(journal(app), "info", "выгрузка_журналов", {{"файл", *path}});
    nlohmann::ordered_json j;
    j["path"] = *path;
    return Response::json(200, j.dump());
}

Response handleClearLogs(UserApp& app, const Request&) {
    // The lambda is the service's part of the work: it sends clear_logs and passes back success or
    // the error, ignoring the reply's content.
    Status st = clearAllLogs(app, [&app]() -> Status {
        Command c;
        c.Op = "clear_logs";
        auto reply = daemonCommand(app, c);
        if (!reply) return fail(reply.error());
        return {};
    });
    if (!st) {
        event(journal(app), "warn", "журналы_службы_не_очищены", {{"ошибка", st.error()}});
        return Response::text(500, human(st));
    }
    // Written after clearAllLogs has returned, so the entry is not lost in the clearing it
    // reports.
    event(journal(app), "info", "журналы_очищены");
    return Response::noContent();
}

Response handleAutoconnect(UserApp& app, const Request& r) {
    // Only the exact value "1" switches on; a missing parameter or any other value switches off.
    bool on = r.queryValue("on") == std::optional<std::string>("1");
    app.setAutoconnect(on);
    if (!on) {
        // Switching off also drops a reconnect recorded for an update and a start-up attempt in
        // progress, which could otherwise still connect. Switching on only stores the setting and
        // starts nothing here.
        clearUpdateIntent(app);
        cancelStartupConnection(app);
    }
    event(journal(app), "info", "автоподключение", {{"включено", on}});
    return Response::ok();
}

Response handleAutoconnectCancel(UserApp& app, const Request&) {
    // Drops the same two things as switching autoconnect off, but leaves the stored setting as it
    // is.
    clearUpdateIntent(app);
    cancelStartupConnection(app);
    return Response::noContent();
}

Response handleProtection(UserApp& app, const Request& r) {
    bool on = r.queryValue("on") == std::optional<std::string>("1");
    cancelStartupConnection(app);
    // Held until the reply is written, as for connecting and stopping, so these requests do not
    // overlap each other.
    auto lock = std::make_shared<std::unique_lock<std::mutex>>(app.startupIntentMu);
    Command c;
    c.Op = "protection";
    c.Enabled = on;
    auto reply = daemonCommand(app, c);
    Response res;
    if (!reply) {
        res = Response::text(400, reply.error().message);
    } else {
        // The handler does not write the protection fields itself; after the service accepts the
        // command, it synchronises app with the service. A refusal skips this and returns the
        // service's error text unchanged.
        syncFromDaemon(app);
        res = Response::noContent();
    }
    holdUntilWritten(res, std::move(lock), nullptr);
    return res;
}

}  // namespace

void registerControlRoutes(UserApp& app, http::Router& r) {
    // The handlers keep this bare pointer, so app must outlive the router. Of the routes listed
    // here, only the autoconnect cancel and protection ones name a method; the others are
    // registered by path alone.
    UserApp* a = &app;
    r.handle("/status", [a](const Request& q) { return handleStatus(*a, q); });
    r.handle("/connect", [a](const Request& q) { return handleConnect(*a, q); });
    r.handle("/stop", [a](const Request& q) { return handleStop(*a, q); });
    r.handle("/check", [a](const Request& q) { return handleCheck(*a, q); });
    r.handle("/install", [a](const Request& q) { return handleInstall(*a, q); });
    r.handle("/export", [a](const Request& q) { return handleExport(*a, q); });
    r.handle("/clear-logs", [a](const Request& q) { return handleClearLogs(*a, q); });
    r.handle("/autoconnect", [a](const Request& q) { return handleAutoconnect(*a, q); });
    r.handle("POST /autoconnect/cancel", [a](const Request& q) { return handleAutoconnectCancel(*a, q); });
    registerAccountRoutes(app, r);
    registerUpdateRoutes(app, r);
    r.handle("POST /protection", [a](const Request& q) { return handleProtection(*a, q); });
}

}  // namespace velor
