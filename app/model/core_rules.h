// The model's rules that need no state: how replies are judged and which
// texts they give, the targets it builds, and what it reads of the
// application's own command line and of a sign-in link.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/client/helper_socket.h"

namespace velor::app {

// Alert titles and texts of the control actions and log commands.
namespace texts {
inline constexpr const char* kActionFailed = "Действие не выполнено";
inline constexpr const char* kInstallFailed = "Не удалось установить помощник";
inline constexpr const char* kHelperNotReady = "Помощник ещё не готов";
inline constexpr const char* kStopFailed = "Не удалось завершить отключение";
inline constexpr const char* kProtectionFailed = "Защита не изменена";
inline constexpr const char* kNoReply = "Помощник не ответил.";
// Chosen by actionErrorText.
inline constexpr const char* kNoReplyInTime = "Помощник не ответил вовремя. Проверьте его состояние и повторите попытку.";
inline constexpr const char* kCancelled = "Действие отменено. Для установки подтвердите запрос macOS паролем администратора.";
inline constexpr const char* kSignature = "macOS не подтвердила подпись помощника. Повторите установку из актуальной версии Велора.";
inline constexpr const char* kForbidden =
    "Установка или действие не получили необходимого разрешения. Подтвердите запрос macOS и повторите попытку.";
inline constexpr const char* kConflict =
    "Текущее соединение или вход не позволяют безопасно завершить действие. Проверьте состояние Велора и повторите попытку.";
inline constexpr const char* kNotConfirmed =
    "Помощник не подтвердил выполнение. Повторите попытку; если ошибка повторится, обратитесь в поддержку.";
// Strict protection's confirmations.
inline constexpr const char* kProtectionOnQuestion = "Включить строгую защиту?";
inline constexpr const char* kProtectionOnText =
    "Включение прервёт текущие интернет-соединения. Напрямую останутся доступны локальная сеть и проверенные серверы "
    "VPN. Привычные исключения пойдут через VPN. При сбое процесса интернет останется закрыт до явного отключения.";
inline constexpr const char* kProtectionOnButton = "Включить";
inline constexpr const char* kProtectionOffQuestion = "Выключить строгую защиту?";
inline constexpr const char* kProtectionOffText = "Компьютер сможет выходить в интернет напрямую.";
inline constexpr const char* kProtectionOffButton = "Выключить";
// Speed check.
inline constexpr const char* kCheckNoReply = "Помощник не ответил. Повторите проверку.";
inline constexpr const char* kCheckFailed = "Не удалось проверить скорость.";
inline constexpr const char* kCheckUnreadable = "Не удалось прочитать результат проверки.";
// Logs.
inline constexpr const char* kExportFailed = "Не удалось выгрузить журналы";
inline constexpr const char* kExportPanelTitle = "Экспорт журналов";
inline constexpr const char* kClearQuestion = "Очистить журналы?";
inline constexpr const char* kClearText = "Будут удалены все журналы и снимки сбоев на этом Mac.";
inline constexpr const char* kClearButton = "Очистить";
inline constexpr const char* kClearFailed = "Журналы очищены не полностью";
// Account calls.
inline constexpr const char* kRequestFailed = "Запрос не выполнен.";
inline constexpr const char* kSignInFailed = "Не удалось войти";
inline constexpr const char* kBootstrapPanelTitle = "Папка с подписанным списком серверов";
inline constexpr const char* kLoginItemLogPrefix = "автозапуск: ";
}  // namespace texts

// A control action's reply succeeds when it is there with a 2xx status and
// either is a 204 or has a body.
bool actionSucceeded(const std::optional<HelperReply>& reply);

// The informative text of a failed control action's alert.
std::string actionErrorText(const std::optional<HelperReply>& reply);

// The reply's body when there is a reply and the body is valid UTF-8, else
// "Помощник не ответил.".
std::string replyTextOrNoReply(const std::optional<HelperReply>& reply);

// "Велор-журналы-<yyyy-MM-dd-HHmm>.zip" for the local time of now.
std::string exportName(std::time_t now);

// "/export?to=<path>", the path percent-encoded except for unreserved
// characters and "/": the user helper reads "+" in a query as a blank.
std::string exportTarget(std::string_view path);

// What the user helper is told of "--restore-channel" in the application's
// own arguments (program name first): "-restore-channel" and the argument
// after the first occurrence, or nothing.
std::vector<std::string> restoreChannelArguments(const std::vector<std::string>& arguments);

// The two values a sign-in link velor://auth?challenge_id=...&link_token=...
// carries, read from its raw text: the scheme and host must be exactly
// "velor" and "auth"; the first item of each name counts and must have a
// value (possibly empty); values are percent-decoded, "+" stays "+".
struct AuthLink {
    std::string challengeId;
    std::string linkToken;
    bool operator==(const AuthLink&) const = default;
};
std::optional<AuthLink> parseAuthLink(std::string_view url);

// "/account/pair/status?id=" and the id with everything but unreserved
// characters percent-encoded.
std::string pairStatusTarget(std::string_view id);
// "/account/devices/" and the device id as one path segment: every byte but
// A-Z a-z 0-9 - . _ ~ percent-encoded, and "." and ".." encoded whole, so no
// id reaches another device or route.
std::string deviceRemovalTarget(std::string_view id);

// The display names of the connected VPN services in `scutil --nc list`
// output, without the one whose identifier is ownIdentifier, unique and
// sorted by their UTF-8 bytes (code-point order).
std::vector<std::string> connectedVPNNames(std::string_view output, const std::optional<std::string>& ownIdentifier);

}  // namespace velor::app
