// The account window's root: 500 x 620, it shows the server list import
// page while the user helper holds no verified list, the cabinet for a
// signed-in account, and the sign-in page otherwise. The page is chosen again
// at every change of the model, but a page is made only when the choice
// changes, so its state lives as long as it stays chosen. A new root is made
// at every showing of the window.
//
// The sign-in page checks that the system service is ready, asks the user to
// prepare it when it is not, and otherwise shows the sign-in methods; it lies
// on the dark palette.
#pragma once

#include <QWidget>

#include "app/views/account/account_rules.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace velor::app {

class Core;
class DeviceSignInView;

class SignInPage : public QWidget {
    Q_OBJECT
public:
    explicit SignInPage(Core& core, QWidget* parent = nullptr);

    SignInBranch branch() const { return branch_; }
    QToolButton* closeButton() const { return close_; }
    // The prepare prompt's button, while the prompt shows.
    QPushButton* prepareButton() const { return prepare_; }
    QWidget* branchView() const { return branchView_; }
    DeviceSignInView* methods() const;

private:
    void render();
    void makeBranch();

    Core& core_;
    SignInBranch branch_;
    QToolButton* close_;
    QVBoxLayout* content_;
    QWidget* branchView_ = nullptr;
    QPushButton* prepare_ = nullptr;
};

class AccountView : public QWidget {
    Q_OBJECT
public:
    explicit AccountView(Core& core, QWidget* parent = nullptr);

    AccountPage page() const { return page_; }
    QWidget* pageView() const { return pageView_; }

private:
    void render();
    void makePage();

    Core& core_;
    AccountPage page_;
    QWidget* pageView_ = nullptr;
};

}  // namespace velor::app
