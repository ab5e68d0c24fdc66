// The subscription badge at the left of the main window's toolbar: a plain
// button labelled from the account, "Войти" while signed out and "Кабинет"
// once signed in; a click calls its action. The count of the subscription's
// time left and its colours come with the account views.
#pragma once

#include <QPushButton>

#include <cstdint>
#include <functional>
#include <optional>

namespace velor::app {

class SubscriptionBadgeButton : public QPushButton {
public:
    explicit SubscriptionBadgeButton(std::function<void()> action, QWidget* parent = nullptr);

    void setAccount(bool signedIn, bool active, std::optional<int64_t> endsAt);

    static const char* label(bool signedIn);
};

}  // namespace velor::app
