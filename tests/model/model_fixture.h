// The model under test: a Core wired to the scripted fake control socket
// through a transport that records every request as it was asked for, and
// to fake ports that record what the user was shown and answer as the user
// would. Delays are shortened; the Qt event loop runs while a test waits.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/transport.h"
#include "app/model/core.h"
#include "app/platform/child_process.h"
#include "app/platform/desktop.h"
#include "app/platform/login_item.h"
#include "app/platform/standin/notifications.h"
#include "app/platform/panels.h"
#include "tests/support/bundle_builder.h"
#include "tests/support/fake_alerts.h"
#include "tests/support/fake_control.h"
#include "tests/support/paths.h"
#include "tests/support/patience.h"

namespace velor::test {

// Runs the event loop until pred holds or the clock reaches until.
inline bool pumpUntilTime(const std::function<bool()>& pred, std::chrono::steady_clock::time_point until) {
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
// Runs the event loop until pred holds or limit (stretched in a sanitized
// build) passes.
inline bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pumpUntilTime(pred, std::chrono::steady_clock::now() + patient(limit));
}
// Runs the event loop for d.
inline void pumpFor(std::chrono::milliseconds d) {
    pumpUntilTime([] { return false; }, std::chrono::steady_clock::now() + d);
}

// A request as the model asked for it, with the time it was asked.
struct SentRequest {
    app::HelperRequest request;
    bool blocking = false;  // through roundTrip
    std::chrono::steady_clock::time_point at;
};

class RecordingTransport : public app::Transport {
public:
    explicit RecordingTransport(std::string path) : socket_(std::move(path)) {}
    void send(app::HelperRequest request, app::HelperDone done) override {
        note(request, false);
        socket_.send(std::move(request), std::move(done));
    }
    std::optional<app::HelperReply> roundTrip(const app::HelperRequest& request) override {
        note(request, true);
        return socket_.roundTrip(request);
    }
    std::vector<SentRequest> sent() const {
        std::lock_guard lk(mu_);
        return sent_;
    }
    // The requests whose method and target are these.
    std::vector<SentRequest> sent(const std::string& method, const std::string& path) const {
        std::vector<SentRequest> out;
        for (auto& s : sent())
            if (s.request.method == method && s.request.path == path) out.push_back(s);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        sent_.clear();
    }

private:
    void note(const app::HelperRequest& r, bool blocking) {
        std::lock_guard lk(mu_);
        sent_.push_back({r, blocking, std::chrono::steady_clock::now()});
    }
    app::SocketTransport socket_;
    mutable std::mutex mu_;
    std::vector<SentRequest> sent_;
};

class FakePanels : public app::PanelPort {
public:
    std::optional<std::string> save(const app::SavePanel& panel) override {
        saves.push_back(panel);
        return saveAnswer;
    }
    std::optional<std::string> chooseFolder(const std::string& title) override {
        folderTitles.push_back(title);
        if (whileFolderOpen) whileFolderOpen();
        return folderAnswer;
    }
    std::vector<app::SavePanel> saves;
    std::vector<std::string> folderTitles;
    std::optional<std::string> saveAnswer, folderAnswer;
    // Runs while the folder panel is open, as the panel's own loop runs the
    // application's events.
    std::function<void()> whileFolderOpen;
};

class FakeLoginItem : public app::LoginItemPort {
public:
    app::LoginItemStatus status() override { return current; }
    velor::Status setRegistered(bool on) override {
        calls.push_back(on);
        if (!refusal.empty()) return fail(refusal);
        current = on ? afterRegister : app::LoginItemStatus::notRegistered;
        return {};
    }
    app::LoginItemStatus current = app::LoginItemStatus::notRegistered;
    app::LoginItemStatus afterRegister = app::LoginItemStatus::enabled;
    std::string refusal;
    std::vector<bool> calls;
};

class FakeReveal : public app::RevealPort {
public:
    void reveal(const std::string& path) override { revealed.push_back(path); }
    std::vector<std::string> revealed;
};

class FakeSystemLog : public app::SystemLogPort {
public:
    void line(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

class FakeHostName : public app::HostNamePort {
public:
    std::string name() override { return value; }
    std::string value = "Тестовый Mac";
};

// The model with every port faked and the fake socket at a short path.
class ModelTest : public ::testing::Test {
protected:
    ModelTest();
    ~ModelTest() override;

    // The model, made on first use from the ports as they stand then.
    app::Core& core();
    void makeCore();
    // Counts the model's change notifications from now on.
    int changes() const { return changes_; }

    // Replies for one route ("GET /status"), in order, the last repeating.
    void answer(const std::string& requestLine, std::vector<FakeStep> steps) { fake->route(requestLine, std::move(steps)); }
    void answer(const std::string& requestLine, int status, const std::string& body) {
        answer(requestLine, {FakeStep::replying(httpReply(status, body))});
    }
    // Waits for the background exchanges to end and their results to land.
    void settle(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A model that has taken this status (GET /status body) from its polls,
    // with its timers stopped and the request log and alerts cleared.
    std::unique_ptr<app::Core> modelWithStatus(const std::string& statusJSON);

    TempDir dir;
    std::unique_ptr<FakeControlSocket> fake;
    std::shared_ptr<RecordingTransport> transport;
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeReveal> reveal = std::make_shared<FakeReveal>();
    std::shared_ptr<FakeSystemLog> systemLog = std::make_shared<FakeSystemLog>();
    std::shared_ptr<FakeHostName> hostName = std::make_shared<FakeHostName>();
    // The stand-in notification centre over a file of this test's own.
    std::string notificationsPath = dir / "notifications.json";
    std::shared_ptr<app::SimNotificationCenter> notifications =
        std::make_shared<app::SimNotificationCenter>(notificationsPath);
    app::CorePorts ports;
    // A bundle without a helper file: launch starts the timers and nothing else.
    std::unique_ptr<TestBundle> bundle;

private:
    std::unique_ptr<app::Core> core_;
    int changes_ = 0;
};

// A complete GET /status body.
std::string statusBody(bool running = false, bool helper = false, bool outdated = false, const std::string& extra = "");
// A complete GET /account/status body.
std::string accountBody(const std::string& deviceId = "dev-1", const std::string& extra = "");
// A complete GET /updates/status body.
std::string updateBody(int64_t targetBuild = 0, bool autoUpdate = false);

}  // namespace velor::test
