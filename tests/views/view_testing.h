// Helpers of the views' tests: a top-level window to put a widget in, input
// through the window (the path real pointer events take), and a bounded wait.
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "tests/support/patience.h"

namespace velor::test {

// Waits, running the event loop, until cond holds; false when limit
// (stretched in a sanitized build) passed first.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + patient(limit);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        QTest::qWait(5);
    }
    return true;
}

class Host {
public:
    Host() : window_(std::make_unique<QWidget>()) { window_->resize(480, 360); }

    QWidget* widget() const { return window_.get(); }

    // Shows the window with w at `at` inside it, and waits until it is exposed.
    void show(QWidget* w, QPoint at = QPoint(10, 10)) {
        w->move(at);
        w->show();
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    QPoint inWindow(QWidget* w, QPoint pos) const { return w->mapTo(window_.get(), pos); }

    void click(QWidget* w, QPoint pos, Qt::MouseButton b = Qt::LeftButton) {
        QTest::mouseClick(window_->windowHandle(), b, {}, inWindow(w, pos));
    }
    void doubleClick(QWidget* w, QPoint pos) {
        QTest::mouseDClick(window_->windowHandle(), Qt::LeftButton, {}, inWindow(w, pos));
    }
    void move(QWidget* w, QPoint pos) { QTest::mouseMove(window_->windowHandle(), inWindow(w, pos)); }

private:
    std::unique_ptr<QWidget> window_;
};

}  // namespace velor::test
