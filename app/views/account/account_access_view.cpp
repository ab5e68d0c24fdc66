/*
 * Shows the account page where the user imports the signed server list and, after a failed read of
 * the saved sign-in, tries that read again. The constructor builds the widgets once; render() sets
 * their changing texts, visibility and enabled state from the core's account and from message_ and
 * waiting_. It runs at the end of construction, on every Core::changed and when a reply arrives,
 * so handlers change those fields and call it instead of touching widgets.
 */
#include "app/views/account/account_access_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/model/core.h"
#include "app/views/account/account_rules.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/look.h"
#include "app/views/qtext.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

constexpr int kTitle2Px = 17;

Paragraph* calloutText(const QString& text, QWidget* parent) {
    auto* p = new Paragraph(text, parent);
    p->setFont(look::systemFont(look::kCalloutPx));
    p->setSpacing(0);
    return p;
}

}  // namespace

AccountAccessView::AccountAccessView(Core& core, std::function<void()> close, QWidget* parent)
    : QScrollArea(parent), core_(core) {
    setObjectName(QStringLiteral("accountAccess"));
    // This page asks for no colour scheme of its own: it keeps the platform's
    // look even inside the account window's dark pages.
    QPalette platform = QApplication::style()->standardPalette();
    // Setting every bit marks all colours as chosen by this widget. Without that, roles missing
    // from the mask would be taken from the parent's palette, which is the dark one here.
    platform.setResolveMask(~QPalette::ResolveMask(0));
    setPalette(platform);
    setAutoFillBackground(true);
    setFixedSize(kAccountWidth, kAccountHeight);
    // The content follows the viewport's width, so long texts wrap and the page needs to scroll
    // only vertically.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto* content = new QWidget;
    auto* box = new QVBoxLayout(content);
    box->setContentsMargins(20, 20, 20, 20);
    box->setSpacing(12);

    auto* header = new QHBoxLayout;
    // The title and the close button start empty; render() gives them their words, which depend on
    // whether the user is signed in.
    title_ = plainLabel({}, look::systemFont(kTitle2Px), content);
    close_ = new BorderedButton({}, BorderedButton::Size::regular, content);
    close_->setObjectName(QStringLiteral("accessCloseButton"));
    QObject::connect(close_, &QPushButton::clicked, this, [close = std::move(close)] {
        if (close) close();
    });
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(close_);
    box->addLayout(header);

    box->addWidget(calloutText(u8("Для подключения к центру нужен подписанный список серверов."), content));
    import_ = new BorderedButton(u8("Импорт списка серверов…"), BorderedButton::Size::regular, content);
    import_->setObjectName(QStringLiteral("importButton"));
    QObject::connect(import_, &QPushButton::clicked, this, &AccountAccessView::importList);
    box->addWidget(import_, 0, Qt::AlignLeft);

    messageView_ = calloutText({}, content);
    messageView_->setObjectName(QStringLiteral("accessMessage"));
    messageView_->setColour(PaletteColour(QPalette::WindowText, 0.5, 0.55));
    box->addWidget(messageView_);
    error_ = new Paragraph({}, content);
    error_->setObjectName(QStringLiteral("accountError"));
    error_->setFont(look::systemFont(look::kCaptionPx));
    error_->setSpacing(0);
    // The red is picked for the palette set above, so this has to come after setPalette.
    error_->setColour(look::red(palette()));
    box->addWidget(error_);
    retry_ = new BorderedButton(u8("Повторить чтение сохранённого входа"), BorderedButton::Size::regular, content);
    retry_->setObjectName(QStringLiteral("retryButton"));
    QObject::connect(retry_, &QPushButton::clicked, this, &AccountAccessView::retryKeychain);
    box->addWidget(retry_, 0, Qt::AlignLeft);
    box->addStretch(1);
    content->setAutoFillBackground(false);
    setWidget(content);
    pageScrollBars(this);

    // With this view as the receiver, the connection ends when the view is destroyed.
    QObject::connect(&core_, &Core::changed, this, &AccountAccessView::render);
    render();
}

void AccountAccessView::importList() {
    // The reply may come after the page is closed; the pointer is null by then and the result is
    // dropped.
    QPointer<AccountAccessView> self(this);
    core_.importBootstrap([self](std::optional<std::string> error) {
        if (!self) return;
        self->message_ = error ? *error : "Список проверен.";
        self->render();
    });
}

void AccountAccessView::retryKeychain() {
    // Set and drawn before the request, so the button is already disabled while it runs. A reply
    // that came at once would still leave waiting_ false, as nothing sets it afterwards.
    waiting_ = true;
    render();
    core_.retryKeychain(onView(this, [this](const AccountReply& r) {
        waiting_ = false;
        message_ = r.error ? *r.error : "Готово.";
        render();
    }));
}

void AccountAccessView::render() {
    const AccountStatus& a = core_.account();
    title_->setText(u8(a.signed_in ? "Настройки аккаунта" : "Вход в Велор"));
    close_->setText(u8(a.signed_in ? "Назад" : "Закрыть"));
    messageView_->setText(look::qs(message_));
    // The last result and the account's own error are two lines, even when a
    // failed retry delivers the sentence the account already shows in red.
    messageView_->setVisible(!message_.empty());
    // The saved sign-in is read through the system helper. While the
    // application asks for one (it is being checked, or is to be prepared)
    // that read could only fail: its failure waits until the helper answers.
    const bool helperReady = signInBranch(core_.status(), core_.helperChecking()) == SignInBranch::methods;
    error_->setText(look::qs(a.error));
    // Only a failed read of the saved sign-in waits for the helper; other errors show at once.
    // With keychain_error set and the helper still being checked, both this line and the retry
    // button are hidden, and both appear when a later render finds the helper ready.
    error_->setVisible(!a.error.empty() && (!a.keychain_error || helperReady));
    retry_->setVisible(a.keychain_error && helperReady);
    // While a retry runs the button is disabled but not hidden by it, so a second request cannot
    // be started from here.
    retry_->setEnabled(!waiting_);
}

}  // namespace velor::app
