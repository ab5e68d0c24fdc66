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

    std::vector<app::Alert> shown;
    std::deque<int> answers;
};

}  // namespace velor::test
