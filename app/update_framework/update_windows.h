// The windows of a check the user asked for, behind a port: the updater's
// logic runs without widgets, tests answer as the user through a fake, and
// app/update_framework/windows/ shows them on this machine. Main thread only; no call
// waits for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/platform/update_framework.h"

namespace velor::app::updater {

class UpdateWindows {
public:
    virtual ~UpdateWindows() = default;
    // No newer build: an information the user closes.
    virtual void showUpToDate() = 0;
    // A newer build: answer(true) for "Установить", answer(false) for "Позже"
    // or a closed window. answer runs at most once, on the main thread.
    virtual void showOffer(const framework::UpdateItem& item, std::function<void(bool install)> answer) = 0;
    // The download, received of total bytes (total 0: not known yet).
    virtual void showProgress(uint64_t received, uint64_t total) = 0;
    // The check failed; code is the updater's error code.
    virtual void showFailure(int64_t code) = 0;
    // Closes whatever is open, without an answer.
    virtual void closeAll() = 0;
};

}  // namespace velor::app::updater
