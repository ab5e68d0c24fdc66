/*
 * Keeps the code, the request id, the device's name and the progress flags as plain members and
 * redraws the widgets from them in render(), so a handler changes members first and renders last.
 * inspect() trades a typed code for a request id, whose presence moves the view from entry to
 * confirmation; approve() sends code and id together and sets completed_; reset() clears it all
 * for another round. The owner has to call appeared() before a reply can take effect, since
 * visible_ starts false. Replies pass through onView(), so they run on the main thread and only
 * while the widget exists.
 */
#include "app/views/account/device_code_approval_view.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/access_errors.h"
#include "app/model/core.h"
#include "app/views/account/account_rules.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/qtext.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

// Shown when the helper knows the code but its request is no longer "pending"; a reply without an
// id gets the general explanation instead.
constexpr const char* kUsedCode = "Код уже использован или срок его действия истёк. Получите новый код.";

// The layout is always a QVBoxLayout, and the constructor's static_casts of layout() depend on
// that.
QWidget* approvalColumn(QWidget* parent, int spacing) {
    auto* w = new QWidget(parent);
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    return w;
}

// A non-empty text member, else none.
std::optional<std::string> replyText(const std::optional<nlohmann::json>& reply, const char* key) {
    // A missing reply, a reply that is no object, an absent key and a value of another type all
    // give none, so get<std::string>() runs on strings alone and cannot throw a type error.
    if (!reply || !reply->is_object()) return std::nullopt;
    auto it = reply->find(key);
    if (it == reply->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

DeviceCodeApprovalView::DeviceCodeApprovalView(Core& core, QWidget* parent)
    : QWidget(parent),
      core_(core),
      generation_(freshGeneration()),
      seenDevice_(core.account().device_id),
      seenSignedIn_(core.account().signed_in),
      focus_(new FieldFocus(this)) {
    // The account was copied into seenDevice_ and seenSignedIn_ above, so the first Core::changed
    // that leaves both as they were does not reset the view.
    setObjectName(QStringLiteral("deviceCodeApproval"));
    setFont(VelorStyle::body());
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(24);
    heading_ = plainLabel({}, VelorStyle::title(), this);
    box->addWidget(heading_);

    entry_ = approvalColumn(this, 24);
    entry_->layout()->addWidget(
        paragraph(u8("На новом устройстве выберите вход через другое устройство. Введите здесь код с его экрана."), entry_));
    QWidget* field = approvalColumn(entry_, 8);
    field->layout()->addWidget(plainLabel(u8("Код с нового устройства"), VelorStyle::body(), field));
    codeField_ = new CodeField(field);
    styleField(codeField_, u8("6 цифр"), palette());
    field->layout()->addWidget(codeField_);
    entry_->layout()->addWidget(field);
    continue_ = new PrimaryButton({}, entry_);
    entry_->layout()->addWidget(continue_);
    static_cast<QVBoxLayout*>(entry_->layout())->setAlignment(continue_, Qt::AlignLeft);
    box->addWidget(entry_);
    // textChanged also fires when render() writes code_ into the field. The nested render() then
    // finds text and code_ equal and writes nothing, which ends the loop.
    QObject::connect(codeField_, &QLineEdit::textChanged, this, [this] {
        // The field's own filter has run by now (it may have set the text again).
        code_ = codeField_->text().toStdString();
        render();
    });
    QObject::connect(codeField_, &QLineEdit::returnPressed, this, &DeviceCodeApprovalView::inspect);
    QObject::connect(continue_, &QPushButton::clicked, this, &DeviceCodeApprovalView::inspect);

    confirm_ = approvalColumn(this, 24);
    QWidget* who = approvalColumn(confirm_, 8);
    QFont semibold = VelorStyle::body();
    semibold.setWeight(QFont::DemiBold);
    name_ = plainLabel({}, semibold, who);
    platformLabel_ = plainLabel({}, VelorStyle::caption(), who);
    QPalette p = platformLabel_->palette();
    p.setColor(QPalette::WindowText, VelorStyle::muted().in(palette()));
    platformLabel_->setPalette(p);
    who->layout()->addWidget(name_);
    who->layout()->addWidget(platformLabel_);
    confirm_->layout()->addWidget(who);
    confirm_->layout()->addWidget(paragraph(u8("Подтвердите добавление, если код показан на вашем новом устройстве. "
                                               "Оно получит доступ к вашей подписке."),
                                            confirm_));
    approve_ = new PrimaryButton({}, confirm_);
    otherCode_ = new LinkButton(u8("Другой код"), confirm_);
    confirm_->layout()->addWidget(approve_);
    confirm_->layout()->addWidget(otherCode_);
    static_cast<QVBoxLayout*>(confirm_->layout())->setAlignment(approve_, Qt::AlignLeft);
    static_cast<QVBoxLayout*>(confirm_->layout())->setAlignment(otherCode_, Qt::AlignLeft);
    box->addWidget(confirm_);
    QObject::connect(approve_, &QPushButton::clicked, this, &DeviceCodeApprovalView::approve);
    // Going back drops the request id found by inspect(), so the next code has to be looked up
    // again before it can be approved.
    QObject::connect(otherCode_, &QPushButton::clicked, this, &DeviceCodeApprovalView::reset);

    done_ = approvalColumn(this, 24);
    done_->layout()->addWidget(paragraph(u8("На новом устройстве вход завершится автоматически."), done_));
    another_ = new BorderedButton(u8("Добавить ещё одно устройство"), BorderedButton::Size::large, done_);
    done_->layout()->addWidget(another_);
    static_cast<QVBoxLayout*>(done_->layout())->setAlignment(another_, Qt::AlignLeft);
    box->addWidget(done_);
    QObject::connect(another_, &QPushButton::clicked, this, &DeviceCodeApprovalView::reset);

    messageView_ = paragraph({}, this);
    box->addWidget(messageView_);
    QObject::connect(&core_, &Core::changed, this, &DeviceCodeApprovalView::accountChanged);
    // Has to come after all the widgets are built, because render() touches every phase's widgets,
    // the hidden ones included.
    render();
}

// disappeared() sets members and does not render, so no widget is redrawn during destruction.
DeviceCodeApprovalView::~DeviceCodeApprovalView() { disappeared(); }

void DeviceCodeApprovalView::appeared() { visible_ = true; }

// A request on its way is not cancelled; its reply is made stale by the new generation. That reply
// will return before it clears waiting_, so the flag is cleared here. Code and request id stay, so
// the phase is kept.
void DeviceCodeApprovalView::disappeared() {
    visible_ = false;
    generation_ = freshGeneration();
    waiting_ = false;
}

// Core::changed also arrives when neither of these two values differs, and resetting then would
// wipe a half-typed code.
void DeviceCodeApprovalView::accountChanged() {
    const AccountStatus& a = core_.account();
    if (a.device_id == seenDevice_ && a.signed_in == seenSignedIn_) return;
    seenDevice_ = a.device_id;
    seenSignedIn_ = a.signed_in;
    reset();
}

void DeviceCodeApprovalView::inspect() {
    // The Return key gets here even while the button is disabled, so the button's conditions are
    // tested again. The length counts bytes, which equals digits for a numeric code.
    if (waiting_ || code_.size() != 6 || !core_.account().signed_in) return;
    waiting_ = true;
    message_.clear();
    // Copied into the callback so that the reply is compared with the generation at sending, not
    // with the one current when it arrives.
    uint64_t gen = generation_;
    // This render() disables the field, and a disabled widget loses the keyboard focus;
    // callEnded() below is its counterpart for a refused code.
    focus_->callStarts([this] { render(); });
    core_.inspectDeviceCode(code_, onView(this, [this, gen](const AccountReply& r) {
                                // A stale reply has to leave before waiting_ is cleared, or it
                                // would unlock the view while a newer request is still running.
                                if (!visible_ || generation_ != gen) return;
                                waiting_ = false;
                                if (r.error) {
                                    message_ = deviceAccessExplanation(r.error);
                                } else if (auto id = replyText(r.reply, "request_id"); id && !id->empty()) {
                                    if (replyText(r.reply, "status") == std::optional<std::string>("pending")) {
                                        // This id switches render() to confirmation. For example,
                                        // code 123456 answered with request_id "r1", status
                                        // "pending" and an empty name gives requestID_ "r1" and
                                        // the name "Новое устройство".
                                        requestID_ = *id;
                                        auto name = replyText(r.reply, "name");
                                        deviceName_ = name && !name->empty() ? *name : "Новое устройство";
                                        // A missing platform becomes an empty string, for which
                                        // render() hides the label.
                                        platform_ = replyText(r.reply, "platform").value_or("");
                                    } else {
                                        message_ = kUsedCode;
                                    }
                                } else {
                                    message_ = deviceAccessExplanation(std::nullopt);
                                }
                                // Runs before callEnded() because the field must be enabled again
                                // before it can take the focus.
                                render();
                                // A refused code stays in its field for the user to mend.
                                if (requestID_.empty()) focus_->callEnded(codeField_);
                            }));
}

void DeviceCodeApprovalView::approve() {
    // An empty request id means nothing was looked up or the approval already went through, so a
    // repeated call sends nothing.
    if (waiting_ || requestID_.empty() || !core_.account().signed_in) return;
    waiting_ = true;
    message_.clear();
    uint64_t gen = generation_;
    // Rendered directly, without focus_, since the code field is hidden in this phase.
    render();
    core_.approveDeviceCode(code_, requestID_, onView(this, [this, gen](const AccountReply& r) {
                                if (!visible_ || generation_ != gen) return;
                                waiting_ = false;
                                if (r.error) {
                                    // code_ and requestID_ survive an error, so the view stays in
                                    // confirmation and the user can press the button again.
                                    message_ = deviceAccessExplanation(r.error);
                                } else {
                                    // completed_ outranks requestID_ in render(), so clearing the
                                    // id does not bring the entry phase back.
                                    completed_ = true;
                                    code_.clear();
                                    requestID_.clear();
                                }
                                render();
                            }));
}

void DeviceCodeApprovalView::reset() {
    // Makes the reply of any earlier inspect() or approve() stale, so it cannot refill the members
    // cleared below.
    generation_ = freshGeneration();
    code_.clear();
    requestID_.clear();
    deviceName_.clear();
    platform_.clear();
    message_.clear();
    waiting_ = false;
    completed_ = false;
    render();
}

// The phase is not stored but derived: completed_ gives done, otherwise a non-empty requestID_
// gives confirmation, otherwise entry. Exactly one of the three columns is shown.
void DeviceCodeApprovalView::render() {
    heading_->setText(u8(completed_ ? "Устройство подтверждено"
                         : requestID_.empty() ? "Добавить устройство"
                                              : "Подтвердить устройство"));
    const bool entry = !completed_ && requestID_.empty();
    const bool confirm = !completed_ && !requestID_.empty();
    entry_->setVisible(entry);
    // Forgotten whenever entry is hidden, so that coming back to it, by reset() for instance, asks
    // for the focus again.
    if (!entry) entryFocused_ = false;
    confirm_->setVisible(confirm);
    done_->setVisible(completed_);
    // Written only on a difference, because setText() moves the cursor to the end and would
    // disturb typing in the middle of the code.
    if (codeField_->text() != u8(code_)) codeField_->setText(u8(code_));
    codeField_->setEnabled(!waiting_);
    continue_->setText(u8(waiting_ ? "Проверка…" : "Продолжить"));
    continue_->setEnabled(!waiting_ && code_.size() == 6);
    name_->setText(u8(deviceName_));
    platformLabel_->setText(u8(platform_));
    platformLabel_->setVisible(!platform_.empty());
    approve_->setText(u8(waiting_ ? "Подтверждение…" : "Подтвердить добавление"));
    approve_->setEnabled(!waiting_);
    otherCode_->setEnabled(!waiting_);
    messageView_->setText(u8(message_));
    messageView_->setVisible(!message_.empty());
    // The entry's field takes what the user types next.
    if (entry && !waiting_ && !entryFocused_) {
        // Later renders of the same entry phase, such as the one for each typed digit, then leave
        // the focus where the user put it.
        entryFocused_ = true;
        focus_->request(codeField_);
    }
}

}  // namespace velor::app
