// Catches the next modal alert or panel the application opens, lets a test
// look at it while it is shown, and dismisses it as a user would.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include "tests/model/model_fixture.h"

namespace velor::test {

struct SeenModal {
    QString className;               // "QMessageBox", "QFileDialog"
    QPointer<QWidget> owner;         // the window it belongs to; null for none
    Qt::WindowModality modality = Qt::NonModal;
};

// Runs open, which may show the modal at once or later from the event loop,
// and returns what was seen; nothing when none showed within limit.
inline std::optional<SeenModal> dismissNextModal(const std::function<void()>& open,
                                                 const std::function<void(QWidget*)>& look = {},
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<SeenModal> seen;
    bool dismissed = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || seen) return;
        watch.stop();
        QWidget* parent = w->parentWidget();
        seen = SeenModal{QString::fromLatin1(w->metaObject()->className()), parent ? parent->window() : nullptr,
                         w->windowModality()};
        if (look) look(w);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        else w->close();
        dismissed = true;
    });
    watch.start();
    open();
    pumpUntil([&] { return dismissed; }, limit);
    watch.stop();
    return seen;
}

}  // namespace velor::test
