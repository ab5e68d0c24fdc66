// The alert port as a test sees it: every alert is recorded, and the user's
// answers are given in advance (the default button when none is left).
#pragma once

#include <deque>
#include <vector>

#include "app/platform/alerts.h"

namespace velor::test {

class FakeAlerts : public app::AlertPort {
public:
    int runModal(const app::Alert& alert) override {
        shown.push_back(alert);
        if (answers.empty()) return 0;
        int a = answers.front();
        answers.pop_front();
        return a;
    }

    // An open alert waits until the test answers it with answerOpen.
    struct OpenAlert : app::AlertPort::Open {
        FakeAlerts* owner;
        size_t index;
        void close() override { owner->open_[index].answered = nullptr; }
        ~OpenAlert() override { close(); }
    };
    std::unique_ptr<Open> open(const app::Alert& alert, QWidget*, std::function<void(int)> answered) override {
        shown.push_back(alert);
        open_.push_back({alert, std::move(answered)});
        auto h = std::make_unique<OpenAlert>();
        h->owner = this;
        h->index = open_.size() - 1;
        return h;
    }
    // The last alert opened without waiting that is still open; none when closed or answered.
    const app::Alert* openNow() const {
        return !open_.empty() && open_.back().answered ? &open_.back().alert : nullptr;
    }
    // Presses the button of that alert; false when none is open.
    bool answerOpen(int button) {
        if (!openNow()) return false;
        auto done = std::move(open_.back().answered);
        open_.back().answered = nullptr;
        done(button);
        return true;
    }

    std::vector<app::Alert> shown;
    std::deque<int> answers;

private:
    struct Pending {
        app::Alert alert;
        std::function<void(int)> answered;
    };
    std::vector<Pending> open_;
};

}  // namespace velor::test
