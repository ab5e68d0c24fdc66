// The sign-in methods of a signed-out account: a picker between the e-mail
// code and sign-in from another device. The picked branch owns its child:
// switching destroys the other one (which leaves the screen), and the e-mail
// view is made afresh when the account's device id changes.
//
// NewDeviceCodeView asks the user helper for a pairing request, shows its
// six-digit code with the time left, and asks every other second whether
// the request was approved. Its state follows one generation per pairing
// attempt; every completion and every countdown pass checks it together
// with the on-screen flag, so replies after leaving, after a newer attempt
// or after the deadline change nothing.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>

#include "common/clock.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

namespace velor::app {

class Core;
class EmailSignInView;
class Paragraph;

class NewDeviceCodeView : public QWidget {
    Q_OBJECT
public:
    explicit NewDeviceCodeView(Core& core, QWidget* parent = nullptr);
    ~NewDeviceCodeView() override;

    void create();
    void stop();
    void poll(uint64_t generation);
    // One pass of the countdown (the 1-second timer runs it).
    void tick();
    void enter();

    const std::string& code() const { return code_; }
    const std::string& requestID() const { return requestID_; }
    const std::string& secret() const { return secret_; }
    const std::string& message() const { return message_; }
    int remaining() const { return remaining_; }
    bool waiting() const { return waiting_; }
    bool polling() const { return polling_; }
    bool completed() const { return completed_; }
    bool counting() const { return counting_; }
    SysTime deadline() const { return deadline_; }

    QLabel* heading() const { return heading_; }
    QLabel* codeLabel() const { return codeLabel_; }
    Paragraph* countdownLabel() const { return countdown_; }
    Paragraph* messageView() const { return messageView_; }
    QPushButton* button() const { return button_; }

private:
    void startCountdown();
    void cancelCountdown();
    void accountChanged();
    void render();

    Core& core_;
    std::string code_, requestID_, secret_, message_;
    SysTime deadline_{};
    int remaining_ = 0;
    bool waiting_ = false;
    bool polling_ = false;
    bool completed_ = false;
    bool visible_ = true;
    uint64_t generation_;
    // The countdown task: its generation and its passes so far.
    bool counting_ = false;
    uint64_t countdownGeneration_ = 0;
    int passes_ = 0;
    QTimer* ticker_;
    // The account as last seen, for its changes.
    std::string seenDeviceId_;
    bool seenSignedIn_;

    QLabel* heading_;
    Paragraph* lead_;
    Paragraph* done_;
    QLabel* codeLabel_;
    Paragraph* countdown_;
    Paragraph* messageView_;
    QPushButton* button_;
};

class DeviceSignInView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceSignInView(Core& core, QWidget* parent = nullptr);

    bool useDeviceCode() const { return useDeviceCode_; }
    void setUseDeviceCode(bool on);

    QToolButton* emailSegment() const { return emailSegment_; }
    QToolButton* deviceSegment() const { return deviceSegment_; }
    // The child of the picked branch (one of the two is null).
    EmailSignInView* emailView() const { return email_; }
    NewDeviceCodeView* codeView() const { return code_; }

private:
    void makeChild();
    void accountChanged();

    Core& core_;
    bool useDeviceCode_ = false;
    std::string emailKey_;  // the device id the e-mail view was made for
    QButtonGroup* picker_;
    QToolButton* emailSegment_;
    QToolButton* deviceSegment_;
    EmailSignInView* email_ = nullptr;
    NewDeviceCodeView* code_ = nullptr;
};

}  // namespace velor::app
