// A main-window source that holds its inputs as given and notes every call
// of an operation, in order ("connect 2", "setAutoconnect 1", ...), without
// acting on it. The snapshot tool renders the view over it; tests drive it.
#pragma once

#include <string>
#include <vector>

#include "app/views/main_source.h"

namespace velor::app {

class FixedSource : public MainSource {
public:
    explicit FixedSource(MainInputs in = {}) : in_(std::move(in)) {}

    MainInputs inputs() const override { return in_; }
    // Replaces the inputs and announces the change.
    void set(MainInputs in) {
        in_ = std::move(in);
        emit changed();
    }
    MainInputs& edit() { return in_; }

    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

    void connect(int64_t index) override { note("connect " + std::to_string(index)); }
    void disconnect() override { note("disconnect"); }
    void install() override { note("install"); }
    void selectManually() override { note("selectManually"); }
    void showAccount() override { note("showAccount"); }
    void setLaunchAtLogin(bool on) override { note("setLaunchAtLogin " + std::to_string(on)); }
    void setAutoconnect(bool on) override { note("setAutoconnect " + std::to_string(on)); }
    void exportLogs() override { note("exportLogs"); }
    void clearLogs() override { note("clearLogs"); }
    void checkUpdates() override { note("checkUpdates"); }
    void setAutomaticUpdates(bool on) override { note("setAutomaticUpdates " + std::to_string(on)); }

private:
    void note(std::string call) { calls_.push_back(std::move(call)); }

    MainInputs in_;
    std::vector<std::string> calls_;
};

}  // namespace velor::app
