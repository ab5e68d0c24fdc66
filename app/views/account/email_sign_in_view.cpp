/*
 * Signs in by a one-time code sent to an e-mail address, and supplies the generation counter and
 * reply wrapper that the device views share. sendCode() obtains a challenge, whose presence moves
 * the view from the address step to the code step, and verify() sends it back with the typed code.
 * Both go through call(), which locks the view, drops stale replies, lets the step's own handler
 * change the members and then renders. render() derives the step from completed_ and challenge_.
 */
#include "app/views/account/email_sign_in_view.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <atomic>

#include "app/model/access_errors.h"
#include "app/model/main_thread.h"
#include "app/views/account/account_rules.h"
#include "app/views/look.h"
#include "app/views/qtext.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

// A label above its field, 8 apart.
QWidget* fieldGroup(const char* label, QWidget* field, QWidget* parent) {
    auto* g = new QWidget(parent);
    auto* box = new QVBoxLayout(g);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(8);
    box->addWidget(plainLabel(u8(label), VelorStyle::body(), g));
    // Moves the field out of the view into the group, so hiding the group hides label and field
    // together.
    field->setParent(g);
    box->addWidget(field);
    return g;
}

}  // namespace

// One counter serves all views in the process, so a number is never shared by two views or two
// attempts. It starts at 1, which leaves 0 free as a value that matches no generation.
uint64_t freshGeneration() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

// The returned callback may be called off the main thread: it only packs the reply and queues it.
// Since then runs on the main thread and only if the view still exists, it may capture the view's
// raw this. Whether the reply is still wanted is another matter, which callers settle with their
// generation.
AccountDone onView(QObject* view, std::function<void(AccountReply)> then) {
    QPointer<QObject> self(view);
    return [self, then = std::move(then)](std::optional<nlohmann::json> reply, std::optional<std::string> error) {
        // qApp lives on the main thread; the view is looked at only there.
        queueOn(qApp, [self, then, r = AccountReply{std::move(reply), std::move(error)}] {
            if (self) then(r);
        });
    };
}

EmailSignInView::EmailSignInView(EmailSignInCalls calls, std::function<std::string()> hostName, QWidget* parent)
    : QWidget(parent),
      calls_(std::move(calls)),
      hostName_(std::move(hostName)),
      generation_(freshGeneration()),
      focus_(new FieldFocus(this)) {
    setObjectName(QStringLiteral("emailSignIn"));
    setFont(VelorStyle::body());
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(24);

    heading_ = plainLabel({}, VelorStyle::title(), this);
    lead_ = paragraph({}, this);

    emailField_ = new QLineEdit(this);
    emailField_->setObjectName(QStringLiteral("emailField"));
    styleField(emailField_, u8("name@example.com"), palette());
    addressGroup_ = fieldGroup("Email", emailField_, this);
    // textEdited fires for the user's edits only, so the setText() in render() does not come back
    // here.
    QObject::connect(emailField_, &QLineEdit::textEdited, this, [this](const QString& t) { email_ = t.toStdString(); render(); });
    QObject::connect(emailField_, &QLineEdit::returnPressed, this, &EmailSignInView::sendCode);

    codeField_ = new CodeField(this);
    codeField_->setObjectName(QStringLiteral("codeField"));
    styleField(codeField_, u8("6 цифр"), palette());
    codeGroup_ = fieldGroup("Код из письма", codeField_, this);
    // After the field's own filter: the kept digits.
    QObject::connect(codeField_, &QLineEdit::textChanged, this, [this](const QString& t) {
        std::string kept = filteredCode(t.toStdString());
        // Nothing new to draw, as when render() has just written code_ into the field or the
        // filter removed the only change.
        if (kept == code_) return;
        code_ = kept;
        render();
    });
    QObject::connect(codeField_, &QLineEdit::returnPressed, this, &EmailSignInView::verify);

    send_ = new PrimaryButton({}, this);
    send_->setObjectName(QStringLiteral("sendCodeButton"));
    QObject::connect(send_, &QPushButton::clicked, this, &EmailSignInView::sendCode);
    verify_ = new PrimaryButton({}, this);
    verify_->setObjectName(QStringLiteral("verifyButton"));
    QObject::connect(verify_, &QPushButton::clicked, this, &EmailSignInView::verify);

    links_ = new QWidget(this);
    auto* links = new QVBoxLayout(links_);
    links->setContentsMargins(0, 0, 0, 0);
    links->setSpacing(12);
    resend_ = new LinkButton(u8("Получить новый код"), links_);
    resend_->setObjectName(QStringLiteral("resendButton"));
    otherEmail_ = new LinkButton(u8("Другой email"), links_);
    otherEmail_->setObjectName(QStringLiteral("otherEmailButton"));
    links->addWidget(resend_, 0, Qt::AlignLeft);
    links->addWidget(otherEmail_, 0, Qt::AlignLeft);
    // A resend is a plain sendCode() with the same address; the new challenge replaces the old one
    // when it arrives.
    QObject::connect(resend_, &QPushButton::clicked, this, &EmailSignInView::sendCode);
    QObject::connect(otherEmail_, &QPushButton::clicked, this, [this] {
        // An empty challenge brings the address step back. email_ is kept, so the user can correct
        // the address instead of typing it again.
        challenge_.clear();
        code_.clear();
        message_.clear();
        render();
    });

    messageView_ = paragraph({}, this);
    messageView_->setObjectName(QStringLiteral("signin-message"));

    box->addWidget(heading_);
    box->addWidget(lead_);
    box->addWidget(addressGroup_);
    box->addWidget(codeGroup_);
    box->addWidget(send_, 0, Qt::AlignLeft);
    box->addWidget(verify_, 0, Qt::AlignLeft);
    box->addWidget(links_);
    box->addWidget(messageView_);
    render();
}

EmailSignInView::~EmailSignInView() {
    visible_ = false;
    // Unlike leave(), this does not render, as the view is being destroyed.
    generation_ = freshGeneration();
}

void EmailSignInView::enter() {
    visible_ = true;
    render();
}

void EmailSignInView::leave() {
    visible_ = false;
    // The reply of a running call is now stale and will not clear waiting_, so leave() has to do
    // it.
    generation_ = freshGeneration();
    // Never left locked: the fields and buttons come back.
    waiting_ = false;
    render();
}

// The send function receives the wrapped callback, and then runs only for a reply that is still
// current. It needs to change members only, because the render() after it draws the result.
void EmailSignInView::call(std::function<void(AccountDone)> send, std::function<void(AccountReply)> then) {
    waiting_ = true;
    message_.clear();
    uint64_t gen = generation_;
    focus_->callStarts([this] { render(); });
    send(onView(this, [this, gen, then = std::move(then)](const AccountReply& r) {
        // Tested before anything is touched, so an old reply cannot unlock or overwrite a newer
        // call.
        if (!visible_ || generation_ != gen) return;
        waiting_ = false;
        then(r);
        render();
        // Waiting took the field's focus; a step that stays gets it back.
        if (!completed_) focus_->callEnded(challenge_.empty() ? emailField_ : codeField_);
    }));
}

void EmailSignInView::sendCode() {
    // Needed although the buttons are disabled while waiting, since sendCode() is a method others
    // can call directly.
    if (waiting_) return;
    email_ = normalisedEmail(email_);
    // Shows the normalised address even when the test for "@" then refuses to send it.
    render();
    if (email_.find('@') == std::string::npos) return;
    // Takes a copy of the address, so the request does not depend on later changes to email_.
    auto send = [this, email = email_](AccountDone done) { calls_.requestCode(email, std::move(done)); };
    call(send, [this](const AccountReply& r) {
        auto challenge = challengeOf(r.reply);
        // Success needs a challenge and no error. If a resend fails, the earlier challenge_ stays,
        // so the view remains at the code step and the earlier code can still be submitted.
        if (challenge && !r.error) {
            challenge_ = *challenge;
            code_.clear();
            return;
        }
        message_ = deviceAccessExplanation(r.error);
    });
}

void EmailSignInView::verify() {
    if (waiting_ || code_.size() != 6) return;
    // The host name names this device in the request; both a missing function and an empty result
    // fall back to "Mac".
    std::string name = hostName_ ? hostName_() : "Mac";
    if (name.empty()) name = "Mac";
    auto send = [this, challenge = challenge_, code = code_, name](AccountDone done) {
        calls_.verify(challenge, code, name, std::move(done));
    };
    call(send, [this](const AccountReply& r) {
        if (r.error) {
            // The code stays in its field after an error, so one wrong digit can be corrected
            // without retyping the rest.
            message_ = deviceAccessExplanation(r.error);
            return;
        }
        // The absence of an error is the whole test here; the reply's content is not read.
        completed_ = true;
        code_.clear();
    });
}

void EmailSignInView::render() {
    // At most one of the two steps holds: challenge_ separates them, and completed_ switches both
    // off, which hides fields, buttons and links.
    const bool codeStep = !completed_ && !challenge_.empty();
    const bool addressStep = !completed_ && challenge_.empty();
    heading_->setText(u8(completed_ ? "Вход выполнен" : addressStep ? "Войти по email" : "Код из письма"));
    lead_->setText(completed_    ? u8("Подписка и устройства доступны в кабинете.")
                   : addressStep ? u8("Укажите email. На него придёт одноразовый код входа.")
                                 : u8("Письмо отправлено на ") + look::qs(email_) + u8(". Код действует 15 минут."));
    addressGroup_->setVisible(addressStep);
    codeGroup_->setVisible(codeStep);
    send_->setVisible(addressStep);
    verify_->setVisible(codeStep);
    links_->setVisible(codeStep);

    QString shownEmail = look::qs(email_);
    // Compared first because setText() moves the cursor to the end, which would disturb editing in
    // the middle of the address.
    if (emailField_->text() != shownEmail) emailField_->setText(shownEmail);
    QString shownCode = look::qs(code_);
    if (codeField_->text() != shownCode) codeField_->setText(shownCode);
    emailField_->setEnabled(!waiting_);
    codeField_->setEnabled(!waiting_);

    send_->setText(u8(waiting_ ? "Отправка…" : "Получить код"));
    // The same "@" test as in sendCode(), so the button is enabled only for an address that looks
    // sendable.
    send_->setEnabled(!waiting_ && email_.find('@') != std::string::npos);
    verify_->setText(u8(waiting_ ? "Проверка…" : "Войти"));
    verify_->setEnabled(!waiting_ && code_.size() == 6);
    resend_->setEnabled(!waiting_);
    otherEmail_->setEnabled(!waiting_);
    send_->updateGeometry();
    verify_->updateGeometry();

    messageView_->setText(look::qs(message_));
    messageView_->setVisible(!message_.empty());

    // A new step's field takes what the user types next.
    const int step = completed_ ? 2 : codeStep ? 1 : 0;
    // render() runs on each keystroke, so the focus is requested only when the step differs from
    // the last one handled. Step 2 is completion and has no field to focus.
    if (step != focusedStep_) {
        focusedStep_ = step;
        if (step < 2) focus_->request(codeStep ? codeField_ : emailField_);
    }
}

}  // namespace velor::app
