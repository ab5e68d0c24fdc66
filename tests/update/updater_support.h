// Fakes behind the update service's seams: the provider account, a provider
// that records its calls and answers from a script, the system service's
// status, and a random source with a script of its own.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "helper/app.h"
#include "helper/update/updater.h"
#include "tests/support/paths.h"
#include "tests/support/patience.h"

namespace velor::test {

// In-process fakes of the update service's account and provider seams (the
// HTTP fake provider of tests/support is another thing).
struct SeamAccount : UpdateAccount {
    std::mutex m;
    std::string token = "token-1";
    int64_t serial = 1;
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(m); }
    UpdateAccountCopy copyLocked() override { return {token, serial, nullptr}; }
    void set(std::string t, int64_t s) {
        std::lock_guard lk(m);
        token = std::move(t);
        serial = s;
    }
};

// The provider of the update calls.
struct SeamProvider {
    struct Call {
        std::string method, path, token, body;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;
    // Answers a call; the default accepts with the policy below.
    std::function<Result<std::string>(const Call&)> answer;
    std::string openError;  // non-empty: opening a session fails with it
    int sessions = 0;

    static std::string policyReply(const std::string& revision, int64_t target = 13, bool configured = true,
                                   bool paused = false) {
        return "{\"policy\":{\"schema\":1,\"revision\":\"" + revision + "\",\"target_build\":" +
               std::to_string(target) + ",\"required\":true,\"version\":\"0.1.8\",\"notice\":\"n\",\"paused\":" +
               (paused ? "true" : "false") + ",\"configured\":" + (configured ? "true" : "false") + "}}";
    }

    std::vector<Call> log() {
        std::lock_guard lk(m);
        return calls;
    }
    // Waits (at most ms of real time, stretched in a sanitized build) until n
    // calls have been made.
    bool waitCalls(size_t n, int ms = 10000) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, test::patient(std::chrono::milliseconds(ms)), [&] { return calls.size() >= n; });
    }

    UpdateOpenSession opener() {
        return [this](const callContext&, const UpdateAccountCopy&) -> Result<std::unique_ptr<UpdateSession>> {
            std::lock_guard lk(m);
            if (!openError.empty()) return fail(openError);
            ++sessions;
            return std::unique_ptr<UpdateSession>(new Session(*this));
        };
    }

private:
    struct Session : UpdateSession {
        explicit Session(SeamProvider& p) : p(p) {}
        Result<std::string> request(const callContext&, const std::string& method, const std::string& path,
                                    const std::string& token, const std::string& body) override {
            Call c{method, path, token, body};
            std::function<Result<std::string>(const Call&)> answer;
            {
                std::lock_guard lk(p.m);
                p.calls.push_back(c);
                answer = p.answer;
            }
            p.cv.notify_all();
            if (answer) return answer(c);
            return policyReply("1");
        }
        SeamProvider& p;
    };
};

// The system service as the status probe sees it.
struct SeamService {
    std::mutex m;
    bool reachable = true;
    Reply reply;
    int calls = 0;
    std::function<void()> during;  // runs at each probe

    SeamService() {
        reply.OK = true;
        reply.Version = "10";
        reply.Active = 0;
        for (const char* id : {"center-n1-a", "center-n2-b"}) {
            Channel c;
            c.ID = id;
            c.Name = id;
            c.Type = "quic";
            c.Server = "198.51.100.7";
            c.Port = 443;
            reply.Channels.push_back(c);
        }
    }
    UpdateStatusProbe probe() {
        return [this]() -> Result<Reply> {
            std::function<void()> d;
            {
                std::lock_guard lk(m);
                ++calls;
                d = during;
            }
            if (d) d();
            std::lock_guard lk(m);
            if (!reachable) return fail("помощник не установлен");
            return reply;
        };
    }
    template <class F>
    void change(F f) {
        std::lock_guard lk(m);
        f(reply);
    }
};

// Bytes from a script: each call takes the next n bytes (zeros once it runs
// out), or fails when failWhen says so for that call's size.
struct FakeRandom {
    std::mutex m;
    std::deque<unsigned char> bytes;
    std::function<bool(size_t n)> failWhen;
    std::vector<size_t> asked;

    void push(std::initializer_list<unsigned char> b) {
        std::lock_guard lk(m);
        bytes.insert(bytes.end(), b);
    }
    UpdateRandom source() {
        return [this](unsigned char* out, size_t n) {
            std::lock_guard lk(m);
            asked.push_back(n);
            if (failWhen && failWhen(n)) return false;
            for (size_t i = 0; i < n; ++i) {
                out[i] = bytes.empty() ? 0 : bytes.front();
                if (!bytes.empty()) bytes.pop_front();
            }
            return true;
        };
    }
    size_t calls() {
        std::lock_guard lk(m);
        return asked.size();
    }
};

// An app with a state folder of its own, whose background workers and update
// tasks end with the fixture.
struct UpdaterEnv {
    TempDir dir;
    UserApp app;
    std::shared_ptr<SeamAccount> account = std::make_shared<SeamAccount>();
    SeamProvider provider;
    SeamService service;
    FakeRandom random;

    UpdaterEnv() {
        app.stateDir = dir.path();
        app.setBackgroundContext(std::stop_source());
    }
    ~UpdaterEnv() {
        if (app.updates) app.updates->stopTasks();  // the update tasks are not the app's workers
        app.cancelBackground();
        app.backgroundWorkers.wait();
        app.updates.reset();
    }
    UpdateSeams seams(bool withAccount = true) {
        UpdateSeams s;
        s.random = random.source();
        s.status = service.probe();
        if (withAccount) s.account = account;
        s.openSession = provider.opener();
        return s;
    }
    std::string statePath() const { return dir / "updates.json"; }
};

// Gives u a listener on a free port, so that it counts as configured.
inline void listenOnFreePort(AppUpdater& u) {
    auto fd = http::listenTCP("127.0.0.1", 0);
    EXPECT_TRUE(fd) << fd.error().message;
    AppUpdater* self = &u;
    std::lock_guard lk(u.mu);
    if (fd) u.listener = std::make_unique<UpdateListener>(*fd, [self](const http::Request& r) { return self->serveHTTP(r); });
}

// A record made directly (no start-up, nothing listening), with the build
// settings' key and build and, when listening is asked for, a listener on a
// free port so that the record counts as configured.
inline std::shared_ptr<AppUpdater> directUpdater(UserApp& app, const UpdateSeams& s, bool listening = true) {
    auto u = std::make_shared<AppUpdater>(app, s);
    auto cfg = updateConfiguration();
    EXPECT_TRUE(cfg) << cfg.error().message;
    if (cfg) {
        u->key = cfg->key;
        u->origin = cfg->origin;
        u->build = cfg->build;
    }
    u->status = s.status;
    AppUpdater* self = u.get();
    u->fetch = [self](const callContext& ctx) { return self->fetchMetadata(ctx); };
    u->capability = std::string(64, 'c');
    u->instance = std::string(32, 'a');
    if (listening) listenOnFreePort(*u);
    app.updates = u;
    return u;
}
inline std::shared_ptr<AppUpdater> directUpdater(UpdaterEnv& env, bool listening = true, bool withAccount = true) {
    return directUpdater(env.app, env.seams(withAccount), listening);
}

}  // namespace velor::test
