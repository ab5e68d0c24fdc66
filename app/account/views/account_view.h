// The account window's root view, as far as this build has it: it checks
// for the system's helper or offers to install it, and says plainly that
// sign-in, pairing and the cabinet are not built yet. Its close control hides
// the window through the model. A new one is made at every showing.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace velor::app {

class Core;

namespace accountTexts {
inline constexpr const char* kNotBuilt = "Вход, подключение устройства и кабинет в этой сборке ещё не готовы";
inline constexpr const char* kHelperReady = "Помощник установлен и отвечает";
inline constexpr const char* kClose = "Закрыть";
inline constexpr const char* kWindowTitle = "Кабинет Велора";
}  // namespace accountTexts

class AccountView : public QWidget {
    Q_OBJECT
public:
    explicit AccountView(Core& core, QWidget* parent = nullptr);

    // The tools page flag; false at every showing.
    bool showTools() const { return showTools_; }
    // The helper line as it reads now.
    QString helperText() const;
    QPushButton* installButton() const { return install_; }
    QPushButton* closeButton() const { return close_; }

private:
    void rebuild();

    Core& core_;
    bool showTools_ = false;
    QLabel* helper_;
    QPushButton* install_;
    QLabel* notBuilt_;
    QPushButton* close_;
};

// A new account window around root, not shown and with no delegate of its
// own: 500 x 620, titled and closable, on top, centred on the screen.
QWidget* makeCabinetWindow(QWidget* root);

}  // namespace velor::app
