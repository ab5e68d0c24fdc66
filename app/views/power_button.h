// The main window's large round button that connects and disconnects. It is
// given four flags and draws one of four looks from them: a ring, a conical
// spinner while the connection is checked (restarted at 0 whenever checking
// starts), a disc and the power symbol. Under the pointer it grows and glows
// with a damped spring; it takes the pointer only inside its circle; while
// busy it fades and takes no clicks, and while checking it takes none either.
// A click emits clicked(); what it does is the main window's business.
#pragma once

#include <QAbstractButton>

#include "app/views/main_view_model.h"

class QVariantAnimation;

namespace velor::app {

class PowerButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kSide = 100;         // room for the grown face and its glow
    static constexpr double kRadius = 39;     // the ring's outer radius: what takes the pointer
    static constexpr int kTurnMs = 3000;      // one turn of the spinner
    static constexpr int kSpringMs = 600;     // the spring has settled by then

    explicit PowerButton(QWidget* parent = nullptr);

    // Flags equal to those shown change nothing and repaint nothing.
    void setFlags(const PowerFlags& flags);
    const PowerFlags& flags() const { return flags_; }

    // The pointer is inside the circle (whatever the flags say).
    bool pointerInside() const { return inside_; }
    // The hover effect is shown: the pointer is inside a button that takes clicks.
    bool hoverShown() const { return flags_.hoverShown(inside_); }
    // 0 (resting) to 1 (grown and glowing), as the spring has moved it so far.
    double hoverAmount() const { return hover_; }
    double angle() const { return angle_; }
    bool spinning() const;

    QSize sizeHint() const override { return {kSide, kSide}; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent*) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    bool inCircle(QPointF pos) const;
    void setInside(bool inside);
    void apply(const PowerFlags& flags);
    void springTo(double target);
    void spin();

    PowerFlags flags_;
    bool inside_ = false;
    double hover_ = 0;
    double angle_ = 0;
    QVariantAnimation* spinner_;
    QVariantAnimation* spring_;
};

}  // namespace velor::app
