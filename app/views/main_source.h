// What the main window reads and what its controls call. In the application
// the model stands behind it; the snapshot tool and the tests feed it fixed
// states. changed() follows every change of what inputs() returns.
#pragma once

#include <QObject>

#include <cstdint>

#include "app/views/main_view_model.h"

namespace velor::app {

class MainSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual MainInputs inputs() const = 0;

    // The model's actions.
    virtual void connect(int64_t index) = 0;
    virtual void disconnect() = 0;
    virtual void install() = 0;
    virtual void selectManually() = 0;
    virtual void showAccount() = 0;
    virtual void setLaunchAtLogin(bool on) = 0;
    virtual void setAutoconnect(bool on) = 0;
    virtual void exportLogs() = 0;
    virtual void clearLogs() = 0;
    // The update controller's: check(manual: true) and setAutomatic.
    virtual void checkUpdates() = 0;
    virtual void setAutomaticUpdates(bool on) = 0;

signals:
    void changed();
};

}  // namespace velor::app
