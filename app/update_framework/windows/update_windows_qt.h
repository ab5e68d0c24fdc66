// The user check's windows on this machine: small dialogs of our own, shown
// without blocking. The makers give the snapshot tool each window alone.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "app/update_framework/update_windows.h"

class QDialog;

namespace velor::app::updater {

namespace windowtexts {
inline constexpr const char* kTitle = "Обновление Велора";
inline constexpr const char* kUpToDate = "Установлена последняя версия";
inline constexpr const char* kUpToDateDetail = "Новых версий сейчас нет.";
inline constexpr const char* kOffer = "Доступна новая версия";
inline constexpr const char* kInstall = "Установить";
inline constexpr const char* kLater = "Позже";
inline constexpr const char* kDownloading = "Загрузка обновления…";
inline constexpr const char* kFailed = "Обновление не установлено";
inline constexpr const char* kFailedSignature = "Подпись обновления не подтверждена. Установка остановлена.";
inline constexpr const char* kFailedNetwork = "Не удалось загрузить обновление. Повторите попытку позже.";
inline constexpr const char* kFailedNotWritable = "Нет доступа к папке приложения. Обновление не установлено.";
inline constexpr const char* kFailedInstall = "Не удалось установить обновление. Повторите попытку позже.";
inline constexpr const char* kClose = "Закрыть";
}  // namespace windowtexts

// The smaller text of the failure window for an updater error code.
const char* failureDetail(int64_t code);
// "Версия 0.1.8 (сборка 13)", or the build alone without a short version.
std::string offerVersionLine(const framework::UpdateItem& item);

std::unique_ptr<QDialog> makeUpToDateWindow();
// answer(true) when "Установить" is pressed, answer(false) for "Позже" or a closed window.
std::unique_ptr<QDialog> makeOfferWindow(const framework::UpdateItem& item, std::function<void(bool)> answer);
std::unique_ptr<QDialog> makeProgressWindow();
void setProgress(QDialog& window, uint64_t received, uint64_t total);
std::unique_ptr<QDialog> makeFailureWindow(int64_t code);

class QtUpdateWindows : public UpdateWindows {
public:
    ~QtUpdateWindows() override;
    void showUpToDate() override;
    void showOffer(const framework::UpdateItem& item, std::function<void(bool install)> answer) override;
    void showProgress(uint64_t received, uint64_t total) override;
    void showFailure(int64_t code) override;
    void closeAll() override;

private:
    void present(std::unique_ptr<QDialog> window);
    QPointer<QDialog> open_;
    bool progress_ = false;
};

}  // namespace velor::app::updater
