/*
 * Lets a signed-out device get an account, either by e-mail or by showing a pairing code that is
 * approved elsewhere. DeviceSignInView holds the picker and one live child, which makeChild()
 * destroys and rebuilds on a switch. In NewDeviceCodeView, create() starts an attempt, its reply
 * sets the deadline and starts the countdown, and tick() drives both the time shown and poll().
 * The attempt ends by approval, refusal, an error, expiry or stop(), and each of these clears the
 * secret and the request id. A fresh generation cuts off replies and timer passes of an earlier
 * attempt.
 */
#include "app/views/account/device_sign_in_view.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/access_errors.h"
#include "app/model/core.h"
#include "app/views/account/account_rules.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/look.h"
#include "app/views/qtext.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

// tick() polls on every second pass, so with 1000 ms a pass the status is asked about every 2
// seconds.
constexpr int kPassMs = 1000;


}  // namespace

// --- NewDeviceCodeView ---

NewDeviceCodeView::NewDeviceCodeView(Core& core, QWidget* parent)
    : QWidget(parent),
      core_(core),
      generation_(freshGeneration()),
      ticker_(new QTimer(this)),
      seenDeviceId_(core.account().device_id),
      seenSignedIn_(core.account().signed_in) {
    // done_ and lead_ share the place under the heading; render() shows one or the other,
    // depending on completed_.
    setObjectName(QStringLiteral("newDeviceCode"));
    setFont(VelorStyle::body());
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(24);
    heading_ = plainLabel({}, VelorStyle::title(), this);
    done_ = paragraph(u8("Вход подтверждён. Подписка и устройства доступны в кабинете."), this);
    lead_ = paragraph(u8("На устройстве с активным аккаунтом откройте «Добавить устройство» и введите этот код. "
                         "Затем подтвердите добавление этого устройства."),
                      this);
    codeLabel_ = plainLabel({}, look::systemFont(32, QFont::DemiBold), this);
    codeLabel_->setObjectName(QStringLiteral("pairingCode"));
    codeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    countdown_ = paragraph({}, this);
    countdown_->setFont(VelorStyle::caption());
    countdown_->setObjectName(QStringLiteral("pairingCountdown"));
    messageView_ = paragraph({}, this);
    messageView_->setObjectName(QStringLiteral("pairing-message"));
    button_ = new PrimaryButton({}, this);
    button_->setObjectName(QStringLiteral("pairingButton"));
    QObject::connect(button_, &QPushButton::clicked, this, &NewDeviceCodeView::create);
    for (QWidget* w : std::initializer_list<QWidget*>{heading_, done_, lead_, codeLabel_, countdown_, messageView_})
        box->addWidget(w);
    box->addWidget(button_, 0, Qt::AlignLeft);

    // Only the interval is set here; startCountdown() starts the timer once a code exists.
    ticker_->setInterval(kPassMs);
    QObject::connect(ticker_, &QTimer::timeout, this, &NewDeviceCodeView::tick);
    QObject::connect(&core_, &Core::changed, this, &NewDeviceCodeView::accountChanged);
    render();
}

// stop() does not render, so it suits a widget being destroyed. It also wipes the secret and makes
// outstanding replies stale.
NewDeviceCodeView::~NewDeviceCodeView() { stop(); }

// Needed after stop(), which clears visible_; until then create() could send a request but its
// reply would be dropped.
void NewDeviceCodeView::enter() {
    visible_ = true;
    render();
}

void NewDeviceCodeView::create() {
    // A second click while a request runs is ignored, and a signed-in account needs no pairing.
    if (waiting_ || core_.account().signed_in) return;
    cancelCountdown();
    // Pressing the button while an older code is still valid abandons that attempt: its replies no
    // longer match this generation.
    const uint64_t gen = generation_ = freshGeneration();
    waiting_ = true;
    // Reset by hand, because a stale status reply returns before it clears the flag, and the new
    // attempt would then never poll.
    polling_ = false;
    message_.clear();
    code_.clear();
    secret_.clear();
    remaining_ = 0;
    render();
    core_.requestPairing(onView(this, [this, gen](const AccountReply& r) {
        if (!visible_ || generation_ != gen) return;
        waiting_ = false;
        if (r.error) {
            message_ = deviceAccessExplanation(r.error);
        } else if (auto p = pairingCodeOf(r.reply)) {
            requestID_ = p->id;
            secret_ = p->secret;
            code_ = p->code;
            remaining_ = p->lifetime;
            // The end is kept as a point in time and remaining_ is recomputed from it, so late
            // passes do not lengthen the code's life. With a lifetime of 300 and a pass 10 seconds
            // after the reply, about 290 is shown.
            deadline_ = velor::now() + std::chrono::seconds(remaining_);
            // Comes after the id, secret and deadline are set, since its first pass polls at once
            // and needs all three.
            startCountdown();
        } else {
            message_ = deviceAccessExplanation(std::nullopt);
        }
        render();
    }));
}

void NewDeviceCodeView::startCountdown() {
    counting_ = true;
    // Ties the passes to this attempt; a pass that finds another generation cancels the countdown.
    countdownGeneration_ = generation_;
    passes_ = 0;
    tick();
    // The first tick() may already have ended the countdown, for example with a lifetime of 0, so
    // counting_ is tested again. With manualTicks the timer stays off and passes come from direct
    // calls to tick().
    if (counting_ && !viewSettings().manualTicks) ticker_->start();
}

void NewDeviceCodeView::cancelCountdown() {
    counting_ = false;
    ticker_->stop();
}

void NewDeviceCodeView::tick() {
    // Covers leaving the screen and a newer attempt; either one also stops the timer.
    if (!counting_ || !visible_ || generation_ != countdownGeneration_) return cancelCountdown();
    remaining_ = secondsLeft(velor::now(), deadline_);
    if (remaining_ == 0) {
        // code_ is kept on purpose of the caption: render() hides the code because remaining_ is
        // 0, but the button still offers a new code instead of a first one.
        message_ = "Срок действия кода истёк. Получите новый код.";
        secret_.clear();
        requestID_.clear();
        cancelCountdown();
        render();
        return;
    }
    // Passes 0, 2, 4 poll and 1, 3, 5 only update the time. An even pass that finds a poll still
    // unanswered skips its turn, and the next even pass tries again.
    if (passes_ % 2 == 0) poll(countdownGeneration_);
    ++passes_;
    render();
}

void NewDeviceCodeView::poll(uint64_t gen) {
    // One status request at a time. The empty id covers an attempt that has ended while its
    // generation is still current, as after a refusal.
    if (!visible_ || polling_ || generation_ != gen || velor::now() >= deadline_ || requestID_.empty()) return;
    polling_ = true;
    core_.pairingStatus(requestID_, secret_, onView(this, [this, gen](const AccountReply& r) {
                            // Leaves polling_ untouched for a stale reply, since the flag may by
                            // now belong to a newer attempt's request.
                            if (!visible_ || generation_ != gen) return;
                            polling_ = false;
                            // An answer that comes after the deadline is ignored, even an
                            // approval; the next pass reports the expiry.
                            if (velor::now() >= deadline_) return;
                            // Setting remaining_ to 0 hides the code. code_ itself stays, so after
                            // an error or refusal the button offers a new code.
                            auto endAttempt = [this] {
                                cancelCountdown();
                                secret_.clear();
                                requestID_.clear();
                                remaining_ = 0;
                            };
                            // A single error ends the attempt; it is not retried on the next pass.
                            // Any state other than "approved" or "denied" changes nothing and lets
                            // the polling go on.
                            if (r.error) {
                                message_ = deviceAccessExplanation(r.error);
                                endAttempt();
                            } else if (auto state = pairingStateOf(r.reply)) {
                                if (*state == "approved") {
                                    completed_ = true;
                                    endAttempt();
                                    code_.clear();
                                } else if (*state == "denied") {
                                    message_ =
                                        "Добавление устройства отклонено. Получите новый код, чтобы повторить попытку.";
                                    endAttempt();
                                }
                            }
                            render();
                        }));
}

// Leaves message_ and completed_ alone and does not render; a caller that stays on screen, like
// accountChanged(), renders itself.
void NewDeviceCodeView::stop() {
    cancelCountdown();
    generation_ = freshGeneration();
    visible_ = false;
    waiting_ = false;
    polling_ = false;
    secret_.clear();
    requestID_.clear();
    code_.clear();
    remaining_ = 0;
}

void NewDeviceCodeView::accountChanged() {
    const AccountStatus& a = core_.account();
    if (a.device_id == seenDeviceId_ && a.signed_in == seenSignedIn_) return;
    seenDeviceId_ = a.device_id;
    seenSignedIn_ = a.signed_in;
    // Pairing data requested under the previous account state is dropped, along with any replies
    // still to come.
    stop();
    visible_ = true;  // still on screen
    // Signing in counts as done by whatever route it happened, even if no poll ever saw
    // "approved".
    if (a.signed_in) completed_ = true;
    render();
}

void NewDeviceCodeView::render() {
    heading_->setText(u8(completed_ ? "Устройство добавлено" : "Войти через другое устройство"));
    done_->setVisible(completed_);
    lead_->setVisible(!completed_);
    // All three are needed: after expiry or refusal code_ is still set but remaining_ is 0, and
    // after approval completed_ hides the code.
    bool showCode = !completed_ && !code_.empty() && remaining_ >= 1;
    codeLabel_->setVisible(showCode);
    countdown_->setVisible(showCode);
    if (showCode) {
        codeLabel_->setText(look::qs(code_));
        codeLabel_->setAccessibleName(look::qs(codeAccessibleName(code_)));
        countdown_->setText(look::qs(countdownText(remaining_)));
    }
    messageView_->setText(look::qs(message_));
    messageView_->setVisible(!completed_ && !message_.empty());
    button_->setVisible(!completed_);
    button_->setText(u8(waiting_ ? "Создание кода…" : code_.empty() ? "Получить код" : "Получить новый код"));
    button_->setEnabled(!waiting_);
    button_->updateGeometry();
}

// --- DeviceSignInView ---

DeviceSignInView::DeviceSignInView(Core& core, QWidget* parent) : QWidget(parent), core_(core) {
    setObjectName(QStringLiteral("deviceSignIn"));
    setFont(VelorStyle::body());
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(24);

    auto* picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("signInPicker"));
    picker->setAccessibleName(u8("Способ входа"));
    auto* row = new QHBoxLayout(picker);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    picker_ = new QButtonGroup(this);
    // Checking one segment unchecks the other, so a switch fires toggled twice; the handlers below
    // act only on the one turned on.
    picker_->setExclusive(true);
    auto segment = [&](const char* title, const char* name) {
        auto* b = new QToolButton(picker);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(u8(title));
        b->setCheckable(true);
        b->setFont(look::systemFont(13));
        b->setMinimumHeight(26);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        const QPalette& pal = palette();
        b->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; padding: 3px 12px; background: %2; color: %3; }"
                                        " QToolButton:checked { background: %4; color: white; }")
                             .arg(pal.color(QPalette::Mid).name(), pal.color(QPalette::Button).name(),
                                  pal.color(QPalette::ButtonText).name(), pal.color(QPalette::Highlight).name()));
        picker_->addButton(b);
        row->addWidget(b);
        return b;
    };
    emailSegment_ = segment("По email", "emailSegment");
    deviceSegment_ = segment("Через другое устройство", "deviceSegment");
    // Checked before the handlers are connected, so this initial choice does not call
    // setUseDeviceCode().
    emailSegment_->setChecked(true);
    QObject::connect(emailSegment_, &QToolButton::toggled, this, [this](bool on) {
        if (on) setUseDeviceCode(false);
    });
    QObject::connect(deviceSegment_, &QToolButton::toggled, this, [this](bool on) {
        if (on) setUseDeviceCode(true);
    });
    box->addWidget(picker);
    QObject::connect(&core_, &Core::changed, this, &DeviceSignInView::accountChanged);
    // Called before the stretch is added, so the child lands at index 1, between the picker and
    // the stretch.
    makeChild();
    box->addStretch(1);
}

void DeviceSignInView::setUseDeviceCode(bool on) {
    if (on == useDeviceCode_) return;
    // Set before the segment is checked: setChecked() fires toggled, which calls back here with
    // the same value and returns at the test above.
    useDeviceCode_ = on;
    (on ? deviceSegment_ : emailSegment_)->setChecked(true);
    makeChild();
}

void DeviceSignInView::makeChild() {
    // The branch left behind leaves the screen with its child, at once: it
    // goes at a published device id or a click on the picker, never inside a
    // slot of its own.
    delete email_;
    // Nulled at once because the accessors hand these pointers out and the next call deletes them
    // again; deleting null does nothing.
    email_ = nullptr;
    delete code_;
    code_ = nullptr;
    auto* box = static_cast<QVBoxLayout*>(layout());
    QWidget* child;
    if (useDeviceCode_) {
        child = code_ = new NewDeviceCodeView(core_, this);
    } else {
        // Remembered so that accountChanged() rebuilds the view for a new device id only, and not
        // on each Core::changed, which would lose a typed address.
        emailKey_ = core_.account().device_id;
        // The calls capture the Core pointer and not this view, so Core has to outlive the child.
        Core* core = &core_;
        EmailSignInCalls calls{
            [core](const std::string& email, AccountDone done) { core->requestEmailCode(email, std::move(done)); },
            [core](const std::string& challengeId, const std::string& code, const std::string& name, AccountDone done) {
                core->verifyEmailCode(challengeId, code, name, std::move(done));
            }};
        child = email_ = new EmailSignInView(std::move(calls), [core] { return core->hostName(); }, this);
    }
    box->insertWidget(1, child);
    // A widget added to a parent that is already visible stays hidden until it is shown
    // explicitly.
    child->show();
}

// Only the e-mail branch is rebuilt here; NewDeviceCodeView watches the account itself.
void DeviceSignInView::accountChanged() {
    // The e-mail view is keyed by the device id: a new id, a fresh view.
    if (!useDeviceCode_ && core_.account().device_id != emailKey_) makeChild();
}

}  // namespace velor::app
