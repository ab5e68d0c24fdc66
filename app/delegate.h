// Delegate: the owner of everything on screen in the copy that holds the
// lock: the model, the status item and its menu, the main window and the
// account window, the one-second repaint, the links handed to the
// application and the quit sequence.
//
// Quitting (the menu's "Выйти и отключить", Ctrl+Q in either window,
// SIGTERM, SIGINT, SIGHUP or the session's quit request) asks the update
// controller whether the application may end, stops the connection, ends the
// user helper and then leaves the process at once: request threads may
// still run, and no static destructor must race them.
//
// Without a status-item host (the offscreen platform, a bare X server, some
// desktops) the application runs on without the item and says so once; an
// activation from a later copy then shows the main window, the only way back
// to it once hidden. With a host, an activation only raises what is shown.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/core.h"
#include "app/shell.h"
#include "app/status_menu.h"
#include "app/update_framework/update_windows.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace velor::app {

class CoreSource;
class MainView;

struct DelegateOptions {
    // Ends the process after the quit sequence; by default at once, without
    // static destructors.
    std::function<void()> exitProcess;
    // Whether the desktop hosts status items; by default what Qt reports.
    std::optional<bool> statusItemHost;
    // The status glyph's drawing; by default the bundle's "menubar.svg".
    std::optional<std::string> glyphFile;
    // When set, pictures of the live main window, status menu and glyph are
    // written there once the first status has come (or after a bound).
    std::string picturesFolder;
    // The update framework's windows of a user check. Held here because the
    // controller the model owns points at them: the options outlive the model.
    std::shared_ptr<updater::UpdateWindows> updateWindows;
    // SIGUSR1 runs the menu's check for updates (the test build only).
    bool checkOnUser1 = false;
    // When set (the test build only), what the windows show is written
    // there a few times a second (app/screen_texts.h).
    std::string screenFile;
};

class Delegate : public QObject, public Shell {
    Q_OBJECT
public:
    Delegate(CorePorts ports, DelegateOptions options = {});
    ~Delegate() override;

    // --- Shell ---
    void launched() override;
    void activate() override;
    void openURLs(const std::vector<std::string>& urls) override;

    Core& core() { return *core_; }
    QWidget* window() const { return window_; }
    MainView* mainView() const { return view_; }
    QWidget* accountWindow() const { return accountWindow_; }
    QMenu* menu() const { return menu_; }
    bool hasStatusItem() const { return item_ != nullptr; }
    // What the status item shows since the last paint.
    const ItemLook& look() const { return look_; }
    const QImage& itemImage() const { return itemImage_; }

    // --- status item ---
    // A click on the status item: the right button opens the menu, any other
    // toggles the main window.
    void clicked(bool rightButton);
    void paint();
    // Rebuilds the menu from the status now; called just before it opens.
    void menuNeedsUpdate();

    // --- menu actions ---
    void connectAutomatically();
    void pick(int64_t index);
    void off();
    void updates();
    void show();
    void quit();

    // Brings the main window up, making it first.
    void showWindow();

    // The window an alert or panel belongs to: the one of the application's
    // windows last brought forward, while it is shown; else the other one
    // when shown; else none.
    QWidget* frontWindow() const;

    // Pictures of the live window, menu and glyph into folder; the paths.
    std::vector<std::string> savePictures(const std::string& folder);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeWindow();
    void presentAccount(bool shown);
    void addQuitKey(QWidget* w);
    void windowShouldClose(QWidget* w);
    const std::optional<QImage>& glyph();
    const std::optional<QImage>& glyphDim();
    const std::optional<QImage>& updateGlyph();
    void takePicturesWhenReady();
    void tellScreen();

    DelegateOptions options_;
    std::unique_ptr<Core> core_;
    QSystemTrayIcon* item_ = nullptr;
    QPointer<QWidget> window_;
    MainView* view_ = nullptr;
    CoreSource* source_ = nullptr;
    QMenu* menu_ = nullptr;
    QTimer* watch_ = nullptr;
    QPointer<QWidget> accountWindow_;
    QPointer<QWidget> accountContent_;
    QPointer<QWidget> front_;
    std::optional<std::optional<QImage>> glyph_, glyphDim_, updateGlyph_;
    ItemLook look_;
    QImage itemImage_;
    bool terminating_ = false;
};

// The shell of the application: a Delegate over the machine's own ports.
std::unique_ptr<Shell> makeShell(std::optional<Bundle> bundle, const std::vector<std::string>& arguments);

}  // namespace velor::app
