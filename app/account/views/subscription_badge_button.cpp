/*
 * A flat toolbar button whose text follows the sign-in state and whose click runs the action given
 * at construction.
 */
#include "app/account/views/subscription_badge_button.h"

namespace velor::app {

SubscriptionBadgeButton::SubscriptionBadgeButton(std::function<void()> action, QWidget* parent)
    : QPushButton(QString::fromUtf8(label(false)), parent) {
    setObjectName(QStringLiteral("subscriptionBadge"));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, this, [action = std::move(action)] {
        // Calling an empty std::function throws, so a button without an action ignores the click.
        if (action) action();
    });
}

// Only the sign-in flag affects the button; the other two arguments are ignored.
void SubscriptionBadgeButton::setAccount(bool signedIn, bool, std::optional<int64_t>) {
    setText(QString::fromUtf8(label(signedIn)));
}

const char* SubscriptionBadgeButton::label(bool signedIn) { return signedIn ? "Кабинет" : "Войти"; }

}  // namespace velor::app
