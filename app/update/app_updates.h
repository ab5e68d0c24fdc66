// The application's update controller: the user helper's update status, the
// user's automatic-update preference, update checks, and the two questions
// asked when the application quits. It reaches the user helper through the
// transport directly, never through the model. Main thread only; replies
// arrive through the main thread's event loop, and one that arrives after
// the controller is gone does nothing.
//
// This build has no update framework to hand a prepared check to: a check
// runs up to the user helper's prepare reply, and an offered update then
// fails as a prepare failure does (a manual check shows "Проверка обновлений
// недоступна"). Until a framework reports an installation
// (installationBegan), nothing installs: authorizeTermination answers true
// and disconnectForTermination stops the connection.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/helper_socket.h"
#include "app/update/client_update_state.h"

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

class AppUpdates : public QObject {
    Q_OBJECT
public:
    // ownBuild: this application's build number as the bundle writes it
    // (CFBundleVersion), read as parseBuildNumber reads it.
    AppUpdates(std::shared_ptr<Transport> transport, std::shared_ptr<AlertPort> alerts, const std::string& ownBuild,
               QObject* parent = nullptr);
    ~AppUpdates() override;

    // The last decoded update status; a fresh record before the first.
    const ClientUpdateState& state() const { return state_; }
    int64_t ownBuild() const { return ownBuild_; }
    bool available() const { return state_.available(ownBuild_); }
    bool polling() const { return polling_; }
    bool preparing() const { return preparing_; }
    bool installing() const { return installing_; }
    const std::string& capability() const { return capability_; }

    // Brings the main window forward; set by the application's delegate.
    std::function<void()> presentUpdate;

    // After every status poll that decoded a 200 reply: GET /updates/status
    // (2 s) unless one is in flight. The flag is not used.
    void poll(bool connected);
    // POST /updates/prepare?manual=1|0 (25 s); false, sending nothing, while
    // a check is being prepared or an update installs.
    bool check(bool manual = true);
    // POST /updates/preferences {"auto_update": on} (3 s).
    void setAutomatic(bool on);
    // Whether the application may quit now. While an update installs, the
    // connection intent is recorded first (POST /updates/intent, 3 s,
    // blocking); a failure shows an alert and answers false.
    bool authorizeTermination();
    // At quit: POST /stop (5 s, blocking, reply ignored) unless an update installs.
    void disconnectForTermination();
    // The update framework's report that it installs the update of this build.
    void installationBegan(int64_t build);

signals:
    // After every assignment of the state.
    void changed();

private:
    void setState(ClientUpdateState s);
    void prepared(bool manual, const std::optional<HelperReply>& reply);
    void prepareFailed(bool manual, const std::optional<HelperReply>& reply);

    std::shared_ptr<Transport> transport_;
    std::shared_ptr<AlertPort> alerts_;
    int64_t ownBuild_ = 0;
    ClientUpdateState state_;
    bool polling_ = false;
    bool preparing_ = false;
    bool installing_ = false;
    std::string capability_;
    int64_t targetBuild_ = 0;
    std::unique_ptr<MainThreadGate> gate_;
};

}  // namespace velor::app
