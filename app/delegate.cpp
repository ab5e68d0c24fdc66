#include "app/delegate.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/glyph.h"
#include "app/model/app_updates.h"
#include "app/platform/state_folder.h"
#include "app/quit_signals.h"
#include "app/screen_texts.h"
#include "app/status_item.h"
#include "app/update_framework/standard_updater.h"
#include "app/update_framework/windows/update_windows_qt.h"
#include "app/views/account/account_view.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/core_source.h"
#include "app/views/file_dialogs.h"
#include "app/views/main_view.h"
#include "app/views/message_box.h"
#include "app/views/on_screen.h"
#include "common/proclog.h"

namespace velor::app {
namespace {

constexpr const char* kWindowTitle = "Велор";
constexpr auto kPaintInterval = std::chrono::milliseconds(1000);
// How long the pictures wait for the first status with channels.
constexpr auto kPicturesBound = std::chrono::seconds(20);
constexpr auto kScreenInterval = std::chrono::milliseconds(200);

const QKeySequence kQuitKey(Qt::CTRL | Qt::Key_Q);

UpdateOffer offerOf(const AppUpdates& u) { return {u.state().required, u.available()}; }

DelegateOptions withGlyphFile(DelegateOptions o, const CorePorts& ports) {
    if (!o.glyphFile) o.glyphFile = ports.bundle ? ports.bundle->resource("menubar.svg") : std::string();
    return o;
}

// The test build's answer to a user check: the offer is taken at once, as a
// user pressing "Установить" would; everything else is shown as usual.
class AnsweringWindows : public updater::UpdateWindows {
public:
    explicit AnsweringWindows(std::unique_ptr<updater::UpdateWindows> shown) : shown_(std::move(shown)) {}
    void showUpToDate() override { shown_->showUpToDate(); }
    void showOffer(const framework::UpdateItem& item, std::function<void(bool)> answer) override {
        logLine("тестовая сборка: предложение обновления до сборки " + item.version + " принято");
        // After the updater's call has returned, as a click would come.
        QTimer::singleShot(0, qApp, [answer = std::move(answer)] { answer(true); });
    }
    void showProgress(uint64_t received, uint64_t total) override { shown_->showProgress(received, total); }
    void showFailure(int64_t code) override { shown_->showFailure(code); }
    void closeAll() override { shown_->closeAll(); }

private:
    std::unique_ptr<updater::UpdateWindows> shown_;
};

}  // namespace

Delegate::Delegate(CorePorts ports, DelegateOptions options)
    : options_(withGlyphFile(std::move(options), ports)), core_(std::make_unique<Core>(std::move(ports))) {
    if (!options_.exitProcess)
        options_.exitProcess = [] {
            std::fflush(nullptr);
            ::_exit(0);
        };
    menu_ = new QMenu();
    QObject::connect(menu_, &QMenu::aboutToShow, this, &Delegate::menuNeedsUpdate);
}

Delegate::~Delegate() {
    removeQuitSignals();
    delete item_;
    delete menu_;
    delete accountWindow_.data();
    delete window_.data();
}

// --- launch ---

void Delegate::launched() {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    core_->updates().presentUpdate = [self = QPointer<Delegate>(this)] {
        if (self) self->showWindow();
    };
    core_->launch();
    installQuitSignals(
        this,
        [this](int sig) {
            if (sig == SIGUSR1) updates();
            else quit();
        },
        options_.checkOnUser1);
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { quit(); });

    bool host = options_.statusItemHost.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    if (host) {
        item_ = new QSystemTrayIcon(this);
        item_->setContextMenu(menu_);
        QObject::connect(item_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger) clicked(false);
        });
    } else {
        logLine("значка в строке меню нет: рабочий стол не показывает значки приложений; окно Велора открывается "
                "повторным запуском");
    }
    paint();
    if (item_) item_->show();
    watch_ = new QTimer(this);
    QObject::connect(watch_, &QTimer::timeout, this, &Delegate::paint);
    watch_->start(kPaintInterval);
    // Emitted only on a real change; queued, so a window comes after the
    // code that flipped the flag has returned.
    QObject::connect(core_.get(), &Core::showAccountChanged, this, &Delegate::presentAccount, Qt::QueuedConnection);
    showWindow();
    logLine("Велор запущен");
    if (!options_.picturesFolder.empty()) takePicturesWhenReady();
    if (!options_.screenFile.empty()) tellScreen();
}

void Delegate::activate() {
    logLine("другая копия Велора попросила показать приложение");
    if (!item_) {
        showWindow();
        return;
    }
    for (QWidget* w : {window_.data(), accountWindow_.data()})
        if (w && w->isVisible()) {
            w->raise();
            w->activateWindow();
        }
}

void Delegate::openURLs(const std::vector<std::string>& urls) {
    for (const auto& u : urls) {
        logLine("получена ссылка " + linkForLog(u));
        core_->receiveAuthLink(u);
    }
}

// --- windows ---

void Delegate::showWindow() {
    if (!window_) window_ = makeWindow();
    front_ = window_;
    window_->show();
    window_->raise();
    window_->activateWindow();
}

QWidget* Delegate::makeWindow() {
    auto* w = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    w->setWindowTitle(QString::fromUtf8(kWindowTitle));
    w->resize(MainView::kWidth, 340);
    w->installEventFilter(this);
    source_ = new CoreSource(*core_, w);
    view_ = new MainView(*source_, w);
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    // The window follows the view's natural size and cannot be resized; a
    // resize keeps the top-left corner, so the top edge stays.
    box->setSizeConstraint(QLayout::SetFixedSize);
    box->addWidget(view_);
    addQuitKey(w);
    box->activate();
    w->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    // It grows downwards with the view: banners, the channel list, the
    // stalled line.
    keepOnScreen(w);
    return w;
}

void Delegate::addQuitKey(QWidget* w) {
    auto* a = new QAction(QString::fromUtf8(texts::kMenuQuit), w);
    // Explicit: the platform's quit key is empty on some platforms.
    a->setShortcut(kQuitKey);
    a->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(a, &QAction::triggered, this, &Delegate::quit);
    w->addAction(a);
}

void Delegate::presentAccount(bool shown) {
    if (!shown) {
        if (accountWindow_) accountWindow_->hide();
        return;
    }
    auto* view = new AccountView(*core_);
    if (accountWindow_) {
        // New content at every showing; the old one goes with everything
        // that was meant for it.
        if (accountContent_) {
            accountContent_->hide();
            accountContent_->deleteLater();
        }
        view->setParent(accountWindow_);
        view->setFixedSize(500, 620);
        accountWindow_->layout()->addWidget(view);
    } else {
        accountWindow_ = makeCabinetWindow(view);
        accountWindow_->installEventFilter(this);
        addQuitKey(accountWindow_);
    }
    accountContent_ = view;
    front_ = accountWindow_;
    accountWindow_->show();
    accountWindow_->raise();
    accountWindow_->activateWindow();
}

QWidget* Delegate::frontWindow() const {
    if (front_ && front_->isVisible()) return front_;
    for (QWidget* w : {window_.data(), accountWindow_.data()})
        if (w && w->isVisible()) return w;
    return nullptr;
}

bool Delegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate && (watched == window_ || watched == accountWindow_))
        front_ = static_cast<QWidget*>(watched);
    // The main window has no minimising; some window managers offer it
    // whatever the window declares, so a minimised main window comes back.
    if (event->type() == QEvent::WindowStateChange && watched == window_ && window_->isMinimized())
        QTimer::singleShot(0, window_, [w = window_] {
            if (!w || !w->isMinimized()) return;
            w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
            w->show();
            w->raise();
            w->activateWindow();
        });
    if (event->type() == QEvent::Close && (watched == window_ || watched == accountWindow_)) {
        event->ignore();
        windowShouldClose(static_cast<QWidget*>(watched));
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void Delegate::windowShouldClose(QWidget* w) {
    if (w == accountWindow_) core_->setShowAccount(false);
    w->hide();
}

// --- status item ---

void Delegate::clicked(bool rightButton) {
    if (rightButton) {
        // The menu opens through the item itself; without one, at the pointer.
        menu_->popup(QCursor::pos());
        return;
    }
    if (window_ && window_->isVisible()) window_->hide();
    else showWindow();
}

const std::optional<QImage>& Delegate::glyph() {
    if (!glyph_) glyph_ = loadGlyph(*options_.glyphFile, panelInk(), 16, 1.0);
    return *glyph_;
}

const std::optional<QImage>& Delegate::glyphDim() {
    if (!glyphDim_) glyphDim_ = loadGlyph(*options_.glyphFile, panelInk(), 16, 0.4);
    return *glyphDim_;
}

const std::optional<QImage>& Delegate::updateGlyph() {
    if (!updateGlyph_) updateGlyph_ = glyph() ? std::optional<QImage>(makeUpdateGlyph(*glyph())) : std::nullopt;
    return *updateGlyph_;
}

void Delegate::paint() {
    look_ = itemLook(core_->status(), offerOf(core_->updates()));
    // The window follows the view within a second even where a layout
    // request was missed; its top edge stays where it is (a window that
    // grows past the screen's bottom is pulled up once its resize is in).
    if (window_ && window_->layout()) {
        int top = window_->y();
        window_->layout()->activate();
        if (window_->y() != top) window_->move(window_->x(), top);
    }
    const std::optional<QImage>* image = nullptr;
    if (look_.updateNeeded && updateGlyph()) image = &updateGlyph();
    else image = look_.lit ? &glyph() : &glyphDim();
    QImage shown = *image ? **image : fallbackGlyph(look_.lit, look_.updateNeeded ? kGlyphOrange : panelInk());
    // The item is handed a new picture only when it changed: every new icon
    // is converted and sent to the desktop's status area again.
    bool newImage = itemImage_.isNull() || shown != itemImage_;
    if (newImage) itemImage_ = std::move(shown);
    if (item_) {
        if (newImage || item_->icon().isNull()) item_->setIcon(QIcon(QPixmap::fromImage(itemImage_)));
        QString tip = QString::fromUtf8(look_.tooltip);
        if (item_->toolTip() != tip) item_->setToolTip(tip);
    }
}

void Delegate::menuNeedsUpdate() {
    fillStatusMenu(*menu_, statusMenu(core_->status(), offerOf(core_->updates())), [this](const MenuRow& row) {
        switch (row.action) {
        case MenuAction::none: break;
        case MenuAction::updates: updates(); break;
        case MenuAction::pick: pick(row.tag); break;
        case MenuAction::connectAutomatically: connectAutomatically(); break;
        case MenuAction::off: off(); break;
        case MenuAction::show: show(); break;
        // Later: the menu closes before the quit sequence blocks.
        case MenuAction::quit: QMetaObject::invokeMethod(this, &Delegate::quit, Qt::QueuedConnection); break;
        }
    });
}

// --- menu actions ---

void Delegate::connectAutomatically() { core_->connect(core_->status().active); }
void Delegate::pick(int64_t index) { core_->connect(index); }
void Delegate::off() { core_->disconnect(); }
void Delegate::updates() {
    if (window_ && window_->isVisible()) window_->activateWindow();
    core_->updates().check(true);
}
void Delegate::show() { showWindow(); }

void Delegate::quit() {
    if (terminating_) return;
    // Should the application terminate: not while an update's intent could not be kept.
    if (!core_->updates().authorizeTermination()) return;
    terminating_ = true;
    // Will terminate: the stop (reply ignored), the update framework's last
    // word (it installs an update still waiting), then the model's shutdown,
    // which ends the user helper.
    core_->updates().disconnectForTermination();
    core_->updates().applicationWillTerminate();
    core_->shutdown();
    logLine("Велор завершён");
    options_.exitProcess();
}

// --- pictures of the live application ---

std::vector<std::string> Delegate::savePictures(const std::string& folder) {
    std::vector<std::string> written;
    QDir().mkpath(QString::fromStdString(folder));
    auto save = [&](const QImage& img, const char* name) {
        std::string path = folder + "/" + name;
        if (!img.isNull() && img.save(QString::fromStdString(path), "PNG")) written.push_back(path);
    };
    if (window_) save(window_->grab().toImage(), "main-window.png");
    menuNeedsUpdate();
    menu_->ensurePolished();
    menu_->adjustSize();
    save(menu_->grab().toImage(), "status-menu.png");
    paint();
    save(itemImage_.scaled(itemImage_.size() * 4, Qt::KeepAspectRatio, Qt::SmoothTransformation), "status-glyph.png");
    // The menu's texts too, for a reader without a picture viewer.
    std::string lines;
    for (const MenuRow& row : statusMenu(core_->status(), offerOf(core_->updates())))
        lines += (row.separator ? std::string("---") : (row.checked ? "* " : "") + row.title) + "\n";
    std::string txt = folder + "/status-menu.txt";
    QFile f(QString::fromStdString(txt));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(lines.data(), qint64(lines.size())) == qint64(lines.size()))
        written.push_back(txt);
    return written;
}

void Delegate::takePicturesWhenReady() {
    auto until = std::chrono::steady_clock::now() + kPicturesBound;
    auto* t = new QTimer(this);
    QObject::connect(t, &QTimer::timeout, this, [this, t, until] {
        bool ready = !core_->status().channels.empty() && !core_->helperChecking();
        if (!ready && std::chrono::steady_clock::now() < until) return;
        t->stop();
        t->deleteLater();
        auto written = savePictures(options_.picturesFolder);
        logLine("снимки Велора в папке " + options_.picturesFolder + " (записано: " + std::to_string(written.size()) + ")");
    });
    t->start(200);
}

void Delegate::tellScreen() {
    auto* t = new QTimer(this);
    QObject::connect(t, &QTimer::timeout, this, [this] { writeScreen(options_.screenFile, describeScreen(item_)); });
    t->start(kScreenInterval);
}

// --- the shell of the application ---

std::unique_ptr<Shell> makeShell(std::optional<Bundle> bundle, const std::vector<std::string>& arguments,
                                 const ShellBuild& build) {
    DelegateOptions o;
    for (size_t i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--pictures") o.picturesFolder = arguments[i + 1];
    // The delegate made below: alerts and panels belong to its window in
    // front, and the update framework quits through it.
    auto shell = std::make_shared<QPointer<Delegate>>();
    OwnerWindow owner = [shell]() -> QWidget* {
        Delegate* d = shell->data();
        return d ? d->frontWindow() : nullptr;
    };
    auto ports = standardCorePorts(std::make_shared<MessageBoxAlerts>(owner), std::make_shared<FileDialogPanels>(owner),
                                   std::move(bundle), arguments);

    // The update framework, for the bundle beside this executable. It asks
    // for a quit through the delegate's own quit, queued, so that the
    // question whether the application may end is asked again.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto folder = stateFolder();
    if (ec || !folder) {
        logLine("обновления недоступны: не найдены программа или папка состояния");
    } else if (auto options = updater::applicationOptions(exe.string(), *folder, build.updateKey); !options) {
        logLine("обновления недоступны: " + options.error().message);
    } else {
        options->requestQuit = [shell] {
            if (Delegate* d = shell->data()) QMetaObject::invokeMethod(d, &Delegate::quit, Qt::QueuedConnection);
        };
        std::unique_ptr<updater::UpdateWindows> windows = std::make_unique<updater::QtUpdateWindows>();
        const char* answer = std::getenv("VELOR_TEST_UPDATE_ANSWER");
        if (build.testHooks && answer && std::string(answer) == "install")
            windows = std::make_unique<AnsweringWindows>(std::move(windows));
        options->windows = windows.get();
        o.updateWindows = std::move(windows);
        ports.updateFramework = updater::makeControllerFactory(std::move(*options));
    }
    o.checkOnUser1 = build.testHooks;
    if (const char* screen = std::getenv("VELOR_TEST_SCREEN"); build.testHooks && screen) o.screenFile = screen;
    auto delegate = std::make_unique<Delegate>(std::move(ports), std::move(o));
    *shell = delegate.get();
    return delegate;
}

}  // namespace velor::app
