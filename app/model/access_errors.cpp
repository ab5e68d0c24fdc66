/*
 * Picks the user's sentence for an error code by scanning a small static table in which several
 * codes share one sentence, and falls back to the generic sentence for a missing or unlisted code.
 */
#include "app/model/access_errors.h"

#include <utility>

namespace velor::app {

std::string deviceAccessExplanation(const std::optional<std::string>& code) {
    static const char* const limit =
        "Все места для устройств заняты. Удалите лишнее устройство из активного аккаунта и повторите попытку. "
        "Или оформите новую подписку с другим email.";
    static const char* const badCode = "Код не подходит или срок его действия истёк. Получите новый код и повторите попытку.";
    static const std::pair<const char*, const char*> table[] = {
        {"device_limit", limit},
        {"device_management_required", limit},
        {"invalid_code", badCode},
        {"expired", badCode},
        {"not_found", badCode},
        // The provider's own words for a used or expired code.
        {"code_expired", badCode},
        {"code_used", badCode},
        {"already_used", badCode},
        {"rate_limited", "Слишком много попыток. Подождите и повторите попытку."},
        {"mail_unavailable", "Отправка писем временно недоступна. Повторите попытку позже."},
        {"email_verification_required", "Подтвердите email с помощью одноразового кода из письма."},
    };
    // The comparison is of whole strings and case-sensitive: "expired" finds its sentence, while
    // "Expired" or an empty string runs through the table and gets the generic one.
    if (code)
        for (const auto& [c, text] : table)
            if (*code == c) return text;
    return kGenericAccessError;
}

}  // namespace velor::app
