// The update banner under the main window's toolbar. While no update is
// available it is hidden and takes no space; otherwise a card, tinted orange
// for a required update and in the accent colour otherwise, shows the update
// state's title, "Версия " and the version with the button "Обновить", and
// below them the paused-release line or the provider's notice (two lines at
// most). The button asks the update controller for a manual check; it is
// disabled while the release is paused, the user helper's update service is
// not ready, or an update installs. Every text from the state is plain text.
#pragma once

#include <QWidget>

#include <functional>

#include "app/model/client_update_state.h"

class QLabel;
class QPushButton;

namespace velor::app {

class Paragraph;

namespace bannerTexts {
inline constexpr const char* kVersion = "Версия ";
inline constexpr const char* kUpdate = "Обновить";
inline constexpr const char* kPaused = "Выпуск приостановлен. Приложение проверит его снова.";
}  // namespace bannerTexts

class UpdateBanner : public QWidget {
    Q_OBJECT
    // "orange" for a required update, "accent" otherwise.
    Q_PROPERTY(QString tint READ tint)
public:
    // check: the update controller's check(manual: true); its answer is not used.
    explicit UpdateBanner(std::function<void()> check, QWidget* parent = nullptr);

    // The controller's state, whether its update is available (the state's
    // build is newer than the application's own) and whether it installs.
    void setUpdate(const ClientUpdateState& state, bool available, bool installing);

    QString tint() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ClientUpdateState state_;
    QLabel* title_;
    QLabel* version_;
    QPushButton* button_;
    QLabel* paused_;
    Paragraph* notice_;
};

}  // namespace velor::app
