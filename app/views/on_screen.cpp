#include "app/views/on_screen.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace velor::app {
namespace {

// Moves window inside the area now; whether it had to. unknownFrame: the
// margins of the frame the window manager draws, for a window whose frame
// Qt does not know at the moment (just shown again, not yet framed).
bool pullOnScreen(QWidget* window, QMargins unknownFrame) {
    const QRect inner = window->geometry();
    QRect frame = window->frameGeometry();
    if (frame == inner) frame = inner.marginsAdded(unknownFrame);
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = window->screen();
    if (!screen) return false;
    const QRect area = screen->availableGeometry();
    QPoint to = frame.topLeft();
    if (frame.right() > area.right()) to.rx() -= frame.right() - area.right();
    if (frame.bottom() > area.bottom()) to.ry() -= frame.bottom() - area.bottom();
    to.setX(std::max(to.x(), area.left()));
    to.setY(std::max(to.y(), area.top()));
    if (to == frame.topLeft()) return false;
    // A window's position is its frame's as far as Qt knows the frame.
    window->move(window->pos() + (to - frame.topLeft()));
    return true;
}

class ScreenKeeper : public QObject {
public:
    explicit ScreenKeeper(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return false;
        switch (event->type()) {
        case QEvent::Show:
            shown_.start();
            awaitingFrame_ = !framed();
            later();
            break;
        case QEvent::Resize: {
            auto* r = static_cast<QResizeEvent*>(event);
            if (r->size().height() > r->oldSize().height() || r->size().width() > r->oldSize().width()) later();
            break;
        }
        case QEvent::Move:
            // A window shown is framed by the window manager after it is
            // mapped, which may move it: what was pulled in before may stick
            // out by the frame. Once the frame is known (or soon after the
            // show, should none come), a move is a person's drag.
            if (awaitingFrame_ && shown_.elapsed() < kFrameWait) {
                later();
                if (framed()) awaitingFrame_ = false;
            }
            break;
        default: break;
        }
        return false;
    }

private:
    static constexpr qint64 kFrameWait = 2000;  // ms after a show

    bool framed() const { return window_->frameGeometry() != window_->geometry(); }

    // Once the event has been handled: a run of growth is pulled in once.
    void later() {
        if (pending_) return;
        pending_ = true;
        QTimer::singleShot(0, this, [this] {
            pending_ = false;
            if (!window_ || !window_->isVisible()) return;
            // Qt forgets a window's frame while it is hidden and learns it
            // again only after the manager has framed it anew; the frame is
            // the same, so the last one known stands in meanwhile.
            const QRect frame = window_->frameGeometry(), inner = window_->geometry();
            if (frame != inner)
                margins_ = QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                                    frame.bottom() - inner.bottom());
            pullOnScreen(window_, margins_);
        });
    }

    QPointer<QWidget> window_;
    QElapsedTimer shown_;
    QMargins margins_;
    bool awaitingFrame_ = false;
    bool pending_ = false;
};

}  // namespace

void keepOnScreen(QWidget* window) { new ScreenKeeper(window); }

}  // namespace velor::app
