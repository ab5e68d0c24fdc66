// A push-button style: a rounded, bordered face 34 high with 18 on either
// side of a 13-point label; the fill darkens while pressed, and a disabled
// button shows its label in the secondary colour and the face at opacity
// 0.7. No control of the main window uses it yet.
#pragma once

#include <QProxyStyle>

namespace velor::app {

class CheckButtonStyle : public QProxyStyle {
    Q_OBJECT
public:
    static constexpr int kHeight = 34;
    static constexpr int kPadH = 18;
    static constexpr int kLabelPx = 13;
    static constexpr double kRadius = 7;

    CheckButtonStyle();

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget = nullptr) const override;
};

}  // namespace velor::app
