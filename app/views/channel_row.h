// One line of the main window's channel list: a status dot, the channel's
// name as plain text and a highlight for the picked row or the one under the
// pointer. Over it lies a ChannelClickArea that takes every press of the
// whole row: a press selects, and the second press of a double click (Qt's
// double-click event) selects again and then connects; a third quick press
// only selects.
#pragma once

#include <QWidget>

#include <functional>

#include "app/views/main_view_model.h"

class QVariantAnimation;

namespace velor::app {

class ChannelClickArea : public QWidget {
    Q_OBJECT
public:
    explicit ChannelClickArea(QWidget* parent = nullptr);
    // Stored again on every update, so a press always calls the latest ones.
    void setActions(std::function<void()> select, std::function<void()> connect);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    std::function<void()> select_;
    std::function<void()> connect_;
};

class ChannelRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDot = 8;
    static constexpr int kGap = 8;
    static constexpr int kPadV = 6;
    static constexpr int kPadH = 8;
    static constexpr double kRadius = 6;

    explicit ChannelRow(QWidget* parent = nullptr);

    void setLook(const RowLook& look);
    const RowLook& look() const { return look_; }
    ChannelClickArea* clickArea() const { return area_; }
    bool hover() const { return hover_; }
    // The hover fill's strength, 0 to 1, as its fade has come so far.
    double hoverFade() const { return hoverFade_; }
    // The name as drawn, cut to the row's width.
    QString shownName() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void setHover(bool hover);

    RowLook look_;
    bool hover_ = false;
    double hoverFade_ = 0;  // 0 to 1, eased out over 0.12 s
    QVariantAnimation* fade_;
    ChannelClickArea* area_;
};

}  // namespace velor::app
