// The main window's source in the application: the model and its update
// controller. inputs() copies what they publish at the moment it is asked;
// changed() follows every change either of them announces.
#pragma once

#include "app/views/main_source.h"

namespace velor::app {

class Core;

class CoreSource : public MainSource {
    Q_OBJECT
public:
    explicit CoreSource(Core& core, QObject* parent = nullptr);

    MainInputs inputs() const override;

    void connect(int64_t index) override;
    void disconnect() override;
    void install() override;
    void selectManually() override;
    void showAccount() override;
    void setLaunchAtLogin(bool on) override;
    void setAutoconnect(bool on) override;
    void exportLogs() override;
    void clearLogs() override;
    void checkUpdates() override;
    void setAutomaticUpdates(bool on) override;

private:
    Core& core_;
};

// What the main window reads of the model, as one record.
MainInputs mainInputs(Core& core);

}  // namespace velor::app
