// The three-dot face of the main window's settings menu: three dots one
// above the other in a 22 x 28 rectangle, the whole of which takes the
// pointer; under it the dots turn from secondary to primary and a faint
// rounded background fades in (ease-out, 0.12 s). It is a tool button, so
// the settings menu is this button in instant-popup mode, with no indicator.
#pragma once

#include <QToolButton>

class QVariantAnimation;

namespace velor::app {

class MoreDots : public QToolButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 22;
    static constexpr int kHeight = 28;
    static constexpr int kDot = 3;
    static constexpr int kGap = 2;

    explicit MoreDots(QWidget* parent = nullptr);

    bool hover() const { return hover_; }
    double hoverFade() const { return fade_; }
    QSize sizeHint() const override { return {kWidth, kHeight}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    // The menu runs inside the press and holds the pointer meanwhile; no
    // leave comes when it closes elsewhere, nor when the window hides.
    void mousePressEvent(QMouseEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void setHover(bool hover);
    // Whether the pointer is over the label now.
    bool pointerInside() const;

    bool hover_ = false;
    double fade_ = 0;
    QVariantAnimation* anim_;
};

}  // namespace velor::app
