// The update framework as a test sees it: a standard controller and updater
// that record every call in order, and a factory that records how it was
// asked. The test plays the framework's side by calling the delegate's
// events itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/update_framework.h"

namespace velor::test {

class FakeUpdateFramework {
public:
    // What the controller did, in order: "start", "automatic checks off",
    // "automatic downloads on|off", "headers <name>=<value>;...",
    // "check in background", "check information only", "check as user",
    // "will terminate".
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // As new, for the next case of a table.
    void reset() {
        clearCalls();
        made = 0;
        madeStarted = true;
        delegate = nullptr;
        canCheck = true;
        refuse = false;
    }
    void clearCalls() {
        std::lock_guard lk(mu_);
        calls_.clear();
    }
    // How often the factory ran, with what.
    int made = 0;
    bool madeStarted = true;
    app::framework::UpdaterDelegate* delegate = nullptr;
    // What canCheckNow answers.
    bool canCheck = true;
    // The factory returns nothing (a framework that cannot be made).
    bool refuse = false;
    // Told of every call as it happens, on the caller's thread.
    std::function<void(const std::string&)> onCall;

    app::framework::ControllerFactory factory() {
        return [this](bool startUpdater, app::framework::UpdaterDelegate* d)
                   -> std::unique_ptr<app::framework::StandardController> {
            ++made;
            madeStarted = startUpdater;
            delegate = d;
            if (refuse) return nullptr;
            return std::make_unique<Controller>(*this);
        };
    }

private:
    void note(std::string s) {
        if (onCall) onCall(s);
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(s));
    }

    class Updater : public app::framework::Updater {
    public:
        explicit Updater(FakeUpdateFramework& f) : f_(f) {}
        void start() override { f_.note("start"); }
        bool canCheckNow() const override { return f_.canCheck; }
        void setAutomaticChecks(bool on) override { f_.note(std::string("automatic checks ") + (on ? "on" : "off")); }
        void setAutomaticDownloads(bool on) override {
            downloads_ = on;
            f_.note(std::string("automatic downloads ") + (on ? "on" : "off"));
        }
        bool automaticDownloads() const override { return downloads_; }
        void setExtraHeaders(std::vector<std::pair<std::string, std::string>> headers) override {
            std::string s = "headers ";
            for (const auto& [k, v] : headers) s += k + "=" + v + ";";
            f_.note(s);
        }
        void checkInBackground() override { f_.note("check in background"); }
        void checkInformationOnly() override { f_.note("check information only"); }

    private:
        FakeUpdateFramework& f_;
        bool downloads_ = false;
    };

    class Controller : public app::framework::StandardController {
    public:
        explicit Controller(FakeUpdateFramework& f) : f_(f), updater_(f) {}
        app::framework::Updater& updater() override { return updater_; }
        void startUpdater() override { updater_.start(); }
        void checkAsUser() override { f_.note("check as user"); }
        void applicationWillTerminate() override { f_.note("will terminate"); }

    private:
        FakeUpdateFramework& f_;
        Updater updater_;
    };

    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

}  // namespace velor::test
