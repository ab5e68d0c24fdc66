// The application's update controller: the user helper's update status, the
// user's automatic-update preference, update checks handed to the update
// framework, the framework's events reported to the user helper, the
// required-update notification, and the two questions asked when the
// application quits. It reaches the user helper through the transport
// directly, never through the model. Main thread only; replies and the
// notification centre's answers arrive through the main thread's event loop,
// and one that arrives after the controller is gone does nothing.
//
// The framework's standard controller is made through the factory given at
// construction, at the first prepare reply that offers a check, and kept for
// the controller's life. Without a factory (a build without a framework) a
// check runs up to the prepare reply and an offered update then fails as a
// failed prepare does.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/helper_socket.h"
#include "app/model/client_update_state.h"
#include "app/platform/notifications.h"
#include "app/platform/update_framework.h"
#include "common/clock.h"

namespace velor::app {

class AlertPort;
class MainThreadGate;
class Transport;

namespace texts {
inline constexpr const char* kPreferenceFailed = "Настройка не сохранена";
inline constexpr const char* kPreferenceFailedText = "Не удалось связаться с приложением. Повторите попытку.";
inline constexpr const char* kCheckDone = "Проверка завершена";
inline constexpr const char* kCheckDoneText = "Сейчас новая версия недоступна. Повторите проверку позже.";
inline constexpr const char* kCheckUnavailable = "Проверка обновлений недоступна";
inline constexpr const char* kCheckSignatureText = "Проверка подписи не пройдена. Установка остановлена.";
inline constexpr const char* kCheckFailedText = "Не удалось проверить новую версию. Повторите попытку позже.";
inline constexpr const char* kUpdatePaused = "Обновление приостановлено";
inline constexpr const char* kUpdatePausedText = "Не удалось сохранить действующее подключение. Повторите установку позже.";
}  // namespace texts

// The feed address a prepare reply must name exactly.
inline constexpr const char* kUpdateFeedURL = "http://127.0.0.1:40483/appcast.xml";
inline constexpr const char* kUpdateSessionHeader = "X-Velor-Update-Session";

// The required-update notification.
namespace updateNotice {
inline constexpr const char* kCategory = "velor-update";
inline constexpr const char* kAction = "velor-update-install";
inline constexpr const char* kActionTitle = "Обновить";
inline constexpr const char* kRequest = "velor-required-update";
inline constexpr const char* kTitle = "Требуется обновление Велора";
inline constexpr const char* kBodyHead = "Версия ";
inline constexpr const char* kBodyTail = ". Откройте Велор и нажмите «Обновить».";
}  // namespace updateNotice

class AppUpdates : public QObject, public framework::UpdaterDelegate, public NotificationDelegate {
    Q_OBJECT
public:
    // ownBuild: this application's build number as the bundle writes it
    // (CFBundleVersion), read as parseBuildNumber reads it. notifications:
    // the system's centre (none: no notifications). framework: makes the
    // framework's standard controller (none: offered checks fail).
    AppUpdates(std::shared_ptr<Transport> transport, std::shared_ptr<AlertPort> alerts, const std::string& ownBuild,
               std::shared_ptr<NotificationCenter> notifications = nullptr,
               framework::ControllerFactory framework = {}, QObject* parent = nullptr);
    ~AppUpdates() override;

    // The last decoded update status; a fresh record before the first.
    const ClientUpdateState& state() const { return state_; }
    int64_t ownBuild() const { return ownBuild_; }
    bool available() const { return state_.available(ownBuild_); }
    bool polling() const { return polling_; }
    bool preparing() const { return preparing_; }
    bool installing() const { return installing_; }
    int64_t targetBuild() const { return targetBuild_; }
    int64_t backgroundTarget() const { return backgroundTarget_; }
    MonoTime nextAutomaticCheck() const { return nextAutomaticCheck_; }
    bool notificationUpdateRequested() const { return notificationUpdateRequested_; }
    const UpdateNotificationState& updateNotification() const { return updateNotification_; }
    const std::string& capability() const { return capability_; }
    // The framework's standard controller, once made.
    framework::StandardController* controller() const { return controller_.get(); }

    // Brings the main window forward; set by the application's delegate.
    std::function<void()> presentUpdate;

    // After every status poll that decoded a 200 reply: pollState(). The
    // flag is not used.
    void poll(bool connected);
    // GET /updates/status (2 s) unless one is in flight.
    void pollState();
    // POST /updates/prepare?manual=1|0 (25 s); false, sending nothing, while
    // a check is being prepared, an update installs or the framework cannot
    // check now.
    bool check(bool manual = true);
    // POST /updates/preferences {"auto_update": on} (3 s).
    void setAutomatic(bool on);
    // The framework's automatic downloads, once it exists.
    void applyAutomaticPreference(bool on);
    void preferenceFailed();

    // POST /updates/report (3 s), reply ignored.
    void reportPhase(const std::string& phase, const std::string& failure = {});
    // Whether the application may quit now. While an update installs, the
    // connection intent is recorded first (POST /updates/intent, 3 s,
    // blocking); a failure shows an alert and answers false.
    bool authorizeTermination();
    // At quit: POST /stop (5 s, blocking, reply ignored) unless an update installs.
    void disconnectForTermination();
    // At quit, after the stop: the framework installs an update still waiting.
    void applicationWillTerminate();

    // The notification centre's registration; once, at construction.
    void configureNotifications();
    // The required-update notification in step with the state.
    void syncUpdateNotification();

    // --- framework::UpdaterDelegate ---
    std::string feedAddress() override;
    void willDownload(const framework::UpdateItem& item, const framework::DownloadRequest& request) override;
    void didDownload(const framework::UpdateItem& item) override;
    void willInstall(const framework::UpdateItem& item) override;
    bool postponeRelaunch(const framework::UpdateItem& item, std::function<void()> resume) override;
    bool installOnQuit(const framework::UpdateItem& item, std::function<void()> installNow) override;
    void aborted(const framework::UpdateError& error) override;

    // --- NotificationDelegate (threads of the centre) ---
    unsigned willPresent(const NotificationRequest& request) override;
    void didReceive(const NotificationResponse& response, std::function<void()> completion) override;

signals:
    // After every assignment of the state.
    void changed();

private:
    void setState(ClientUpdateState s);
    void statusArrived(const std::optional<ClientUpdateState>& decoded);
    void prepared(bool manual, const std::optional<HelperReply>& reply);
    void handOver(bool manual);
    void prepareFailed(bool manual, const std::optional<HelperReply>& reply);
    void takeItem(const framework::UpdateItem& item);
    void authorized(bool granted, int64_t build, uint64_t generation);

    std::shared_ptr<Transport> transport_;
    std::shared_ptr<AlertPort> alerts_;
    std::shared_ptr<NotificationCenter> notifications_;
    framework::ControllerFactory factory_;
    int64_t ownBuild_ = 0;

    ClientUpdateState state_;
    bool polling_ = false;
    int64_t backgroundTarget_ = 0;
    UpdateNotificationState updateNotification_;
    MonoTime nextAutomaticCheck_ = MonoTime::min();
    bool notificationUpdateRequested_ = false;
    bool preparing_ = false;
    std::string capability_;
    int64_t targetBuild_ = 0;
    bool installing_ = false;
    std::unique_ptr<framework::StandardController> controller_;
    std::unique_ptr<MainThreadGate> gate_;
};

}  // namespace velor::app
