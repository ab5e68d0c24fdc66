// The subscription badge at the left of the main window's toolbar: a small
// rounded, painted button with the calendar symbol and the badge's title in
// its tone's colour ("3 мес.", "12 дней", "Войти", ...). The title is worked
// out again at every change of the account and on a 60-second timer that
// starts when the badge is made, so it moves on by itself as time passes.
// The fill and the border brighten while the pointer is over it.
#pragma once

#include <QAbstractButton>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/views/account/account_rules.h"

class QTimer;
class QVariantAnimation;

namespace velor::app {

class SubscriptionBadgeButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(bool hovered READ hovered)
    Q_PROPERTY(QString symbol READ symbol)
public:
    static constexpr int kHeight = 28;
    static constexpr int kPadH = 9;
    static constexpr int kFontPx = 12;
    static constexpr double kRadius = 7;

    SubscriptionBadgeButton(bool signedIn, bool active, std::optional<int64_t> endsAt, std::function<void()> action,
                            QWidget* parent = nullptr);

    void setAccount(bool signedIn, bool active, std::optional<int64_t> endsAt);
    // The 60-second tick: the badge for now.
    void tick();

    const SubscriptionBadge& badge() const { return badge_; }
    QColor toneColour() const;
    bool hovered() const { return hovered_; }
    QString symbol() const;
    // The fill's and the border's opacities as painted now.
    double fillOpacity() const;
    double borderOpacity() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void setHovered(bool on);
    void reevaluate();

    bool signedIn_, active_;
    std::optional<int64_t> endsAt_;
    SubscriptionBadge badge_;
    bool hovered_ = false;
    double hover_ = 0;  // 0 plain .. 1 hovered, animated
    QVariantAnimation* hoverMotion_;
    QTimer* schedule_;
};

}  // namespace velor::app
