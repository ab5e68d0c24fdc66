// Sign-in with a one-time code sent by e-mail, in two steps: the address,
// then the six-digit code. The view holds no model: its owner hands it the
// function that carries one account call (POST with a JSON object body).
//
// The view is on screen from its making by its owner until the owner
// removes or destroys it (leave(), also run by the destructor); enter()
// brings a left view back. A call remembers the view's generation, renewed
// on leaving, and its completion is dropped unless the view is on screen
// with that same generation. Completions are handed to the main thread with
// the view as their context, so one for a destroyed view does nothing.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "app/model/core.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace velor::app {

class CodeField;
class FieldFocus;
class Paragraph;

// The e-mail sign-in's two account calls: send a code to the address, and
// verify the code under the challenge it answered with.
struct EmailSignInCalls {
    std::function<void(const std::string& email, AccountDone done)> requestCode;
    std::function<void(const std::string& challengeId, const std::string& code, const std::string& name,
                       AccountDone done)>
        verify;
};

// A fresh generation identifier; never the same twice in the process.
uint64_t freshGeneration();

struct AccountReply {
    std::optional<nlohmann::json> reply;
    std::optional<std::string> error;
};
// A completion, callable on any thread, that hands the reply on to the main
// thread and there to `then`, only while `view` still exists.
AccountDone onView(QObject* view, std::function<void(AccountReply)> then);

class EmailSignInView : public QWidget {
    Q_OBJECT
public:
    EmailSignInView(EmailSignInCalls calls, std::function<std::string()> hostName, QWidget* parent = nullptr);
    ~EmailSignInView() override;

    void sendCode();
    void verify();
    void enter();
    void leave();

    const std::string& email() const { return email_; }
    const std::string& code() const { return code_; }
    const std::string& challenge() const { return challenge_; }
    const std::string& message() const { return message_; }
    bool waiting() const { return waiting_; }
    bool completed() const { return completed_; }

    QLabel* heading() const { return heading_; }
    QLineEdit* emailField() const { return emailField_; }
    CodeField* codeField() const { return codeField_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* verifyButton() const { return verify_; }
    QPushButton* resendButton() const { return resend_; }
    QPushButton* otherEmailButton() const { return otherEmail_; }
    Paragraph* messageView() const { return messageView_; }

private:
    void render();
    // Calls request with a completion guarded by the generation of now.
    // Sends one call (send gets the completion) with the fields locked until it ends.
    void call(std::function<void(AccountDone)> send, std::function<void(AccountReply)> then);

    EmailSignInCalls calls_;
    std::function<std::string()> hostName_;
    std::string email_, code_, challenge_, message_;
    bool waiting_ = false;
    bool completed_ = false;
    uint64_t generation_;
    bool visible_ = true;

    QLabel* heading_;
    Paragraph* lead_;
    QWidget* addressGroup_;
    QLineEdit* emailField_;
    QWidget* codeGroup_;
    CodeField* codeField_;
    QPushButton* send_;
    QPushButton* verify_;
    QWidget* links_;
    QPushButton* resend_;
    QPushButton* otherEmail_;
    Paragraph* messageView_;
    FieldFocus* focus_;
    // The step whose field was last given the focus: 0 address, 1 code, 2 done.
    int focusedStep_ = -1;
};

}  // namespace velor::app
