// The update banner under the main window's toolbar. While no update is
// available it is hidden and takes no space; otherwise it shows the update
// state's title and a button "Обновить" that asks the update controller for
// a manual check. The card with the version, the notice and the paused
// release comes with the update front end.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace velor::app {

class UpdateBanner : public QWidget {
public:
    // check: the update controller's check(manual: true).
    explicit UpdateBanner(std::function<void()> check, QWidget* parent = nullptr);

    void setUpdate(bool available, const QString& title);

private:
    QLabel* title_;
    QPushButton* button_;
};

}  // namespace velor::app
