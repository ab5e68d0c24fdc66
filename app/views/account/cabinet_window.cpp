/*
 * Wraps a given root widget in a fixed-size top-level window, and turns a symbol by feeding it the
 * values of a looping animation that is set up at construction but started by the show event.
 */
#include "app/views/account/cabinet_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/views/on_screen.h"
#include "app/views/velor_style.h"

namespace velor::app {

QWidget* makeCabinetWindow(QWidget* root) {
    auto* w = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    w->setWindowTitle(QString::fromUtf8("Кабинет Велора"));
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    // Closing this window, even as the last one visible, does not end the application.
    w->setAttribute(Qt::WA_QuitOnClose, false);
    // The window's pages are dark, and so are the alerts over it.
    w->setPalette(darkPalette());
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSizeConstraint(QLayout::SetFixedSize);
    // The window now owns root and deletes it with itself.
    root->setParent(w);
    root->setFixedSize(kAccountWidth, kAccountHeight);
    box->addWidget(root, 0, Qt::AlignCenter);
    w->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // The size must be settled by now: 500 x 620 in a 1920 x 1040 area at the origin, centre
        // (959, 519), goes to (709, 209).
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    keepOnScreen(w);
    return w;
}

CabinetRefreshSpinner::CabinetRefreshSpinner(int px, QWidget* parent)
    : SymbolView(Symbol::arrowClockwise, px, parent), turn_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("refreshSpinner"));
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(850);
    turn_->setEasingCurve(QEasingCurve::Linear);
    turn_->setLoopCount(-1);
    QObject::connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        setAngle(angle_);
    });
}

bool CabinetRefreshSpinner::turning() const { return turn_->state() == QAbstractAnimation::Running; }

void CabinetRefreshSpinner::showEvent(QShowEvent* e) {
    SymbolView::showEvent(e);
    // Hiding does not stop the endless loop, so a later show carries on from the current angle.
    if (turn_->state() != QAbstractAnimation::Running) turn_->start();
}

}  // namespace velor::app
