// The page the account window shows while the user helper holds no verified
// signed server list: it offers the import of a list from a folder, shows
// the last action's result and the user helper's account error, and, when
// the saved sign-in could not be read, a button to read it again. That
// failure and its button wait until the system helper answers: before,
// nothing could have read the sign-in. The delivered error texts are shown
// unchanged, as plain text. Its completions carry no stale guard: they
// write the page while it exists.
#pragma once

#include <QScrollArea>

#include <string>

class QLabel;
class QPushButton;

namespace velor::app {

class Core;
class Paragraph;

class AccountAccessView : public QScrollArea {
    Q_OBJECT
public:
    // close: hides the account window.
    AccountAccessView(Core& core, std::function<void()> close, QWidget* parent = nullptr);

    const std::string& message() const { return message_; }
    bool waiting() const { return waiting_; }

    void importList();
    void retryKeychain();

    QLabel* title() const { return title_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* retryButton() const { return retry_; }
    Paragraph* messageView() const { return messageView_; }
    Paragraph* errorView() const { return error_; }

private:
    void render();

    Core& core_;
    std::string message_;
    bool waiting_ = false;
    QLabel* title_;
    QPushButton* close_;
    QPushButton* import_;
    Paragraph* messageView_;
    Paragraph* error_;
    QPushButton* retry_;
};

}  // namespace velor::app
