// The strip along the top of the main window: the subscription badge, the
// parallel-VPN warning icon (only while another VPN service is connected)
// with its popover, a flexible space, and the settings menu behind the
// three-dot face. It keeps no state: the popover's open flag belongs to the
// main window, and every control calls an operation of the source.
//
// The menu's toggles read through to the model: a checkable action flips its
// own mark when chosen, so the handler sets it back to the model's value
// before it calls the operation, and the mark moves only when the model does.
#pragma once

#include <QFrame>
#include <QPainterPath>
#include <QWidget>

#include <functional>

#include "app/views/main_view_model.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace velor::app {

class MainSource;
class MoreDots;
class SubscriptionBadgeButton;

// A popup frame under the warning icon holding the warning as plain text.
// Clicking elsewhere closes it; closed() follows every closing.
class VPNPopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 290;
    static constexpr int kPadding = 14;
    static constexpr int kArrow = 7;
    static constexpr qreal kRadius = 8;
    // Room kept between the popover and its window's edges.
    static constexpr int kInset = 8;

    explicit VPNPopover(QWidget* anchor);
    void setText(const QString& text);
    QString text() const;
    // Opens under the anchor, its arrow pointing at the anchor's middle,
    // moved sideways as far as it must to stay inside the anchor's window.
    void open();

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void hideEvent(QHideEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QPainterPath outline() const;

    QWidget* anchor_;
    QLabel* label_;
};

class Toolbar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 28;

    // flipWarning: the icon's click; warningClosed: the popover was dismissed.
    Toolbar(MainSource& source, std::function<void()> flipWarning, std::function<void()> warningClosed,
            QWidget* parent = nullptr);

    void apply(const MainLook& look, const MainInputs& in);

    QToolButton* warningButton() const { return warning_; }
    VPNPopover* popover() const { return popover_; }
    MoreDots* settingsButton() const { return dots_; }
    QMenu* settingsMenu() const { return menu_; }

private:
    QAction* addToggle(QMenu* menu, const char* text, const char* name, std::function<bool(const MainInputs&)> read,
                       std::function<void(bool)> write);
    void syncMenu(const MainLook& look);

    MainSource& source_;
    SubscriptionBadgeButton* badge_;
    QToolButton* warning_;
    VPNPopover* popover_;
    MoreDots* dots_;
    QMenu* menu_;
    QAction* launchAtLogin_;
    QAction* autoconnect_;
    QAction* autoUpdate_;
    QAction* export_;
    QAction* clear_;
};

}  // namespace velor::app
