// Approval of a new device that signs in through this Mac: the user types
// the code the new device shows, the view asks the user helper which device
// waits behind it, and on confirmation approves it. Three phases: entry,
// confirmation and done.
//
// Replies are applied only while the view is on screen with the generation
// the request was sent with; leaving, reset() and a change of the account
// (its device id or whether it is signed in) renew the generation.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>

class QLabel;
class QPushButton;

namespace velor::app {

class CodeField;
class Core;
class FieldFocus;
class Paragraph;

class DeviceCodeApprovalView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceCodeApprovalView(Core& core, QWidget* parent = nullptr);
    ~DeviceCodeApprovalView() override;

    void inspect();
    void approve();
    void reset();
    // Coming on and leaving the screen; the owner calls them (the destructor leaves).
    void appeared();
    void disappeared();

    const std::string& code() const { return code_; }
    const std::string& requestID() const { return requestID_; }
    const std::string& deviceName() const { return deviceName_; }
    const std::string& platform() const { return platform_; }
    const std::string& message() const { return message_; }
    bool waiting() const { return waiting_; }
    bool completed() const { return completed_; }

    QLabel* heading() const { return heading_; }
    CodeField* codeField() const { return codeField_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* approveButton() const { return approve_; }
    QPushButton* otherCodeButton() const { return otherCode_; }
    QPushButton* anotherButton() const { return another_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* platformLabel() const { return platformLabel_; }
    Paragraph* messageView() const { return messageView_; }

private:
    void render();
    void accountChanged();

    Core& core_;
    std::string code_, requestID_, deviceName_, platform_, message_;
    bool waiting_ = false;
    bool completed_ = false;
    bool visible_ = false;
    uint64_t generation_;
    std::string seenDevice_;
    bool seenSignedIn_;

    QLabel* heading_;
    QWidget* entry_;
    CodeField* codeField_;
    QPushButton* continue_;
    QWidget* confirm_;
    QLabel* name_;
    QLabel* platformLabel_;
    QPushButton* approve_;
    QPushButton* otherCode_;
    QWidget* done_;
    QPushButton* another_;
    Paragraph* messageView_;
    FieldFocus* focus_;
    bool entryFocused_ = false;  // the entry's field was given the focus since it last showed
};

}  // namespace velor::app
