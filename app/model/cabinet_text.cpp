/*
 * Picks the wording of one subscription line from its end time and the caller's clock reading: no
 * end, still running, or over. The end is formatted in local time, while the time left is plain
 * seconds divided by 86400, so the two need not agree across a clock change.
 */
#include "app/model/cabinet_text.h"

#include <cmath>

#include <QDateTime>
#include <QLocale>

namespace velor::app {

std::string russianDate(int64_t unixSeconds, const char* pattern) {
    QDateTime at = QDateTime::fromSecsSinceEpoch(unixSeconds, Qt::LocalTime);
    if (!at.isValid()) return {};
    return QLocale(QLocale::Russian, QLocale::Russia).toString(at, QString::fromLatin1(pattern)).toStdString();
}

std::string summary(const CabinetSubscription& s, SysTime now) {
    if (s.ends_at <= 0) return s.active ? "Бессрочная подписка" : "Выберите тариф для подключения";
    const std::string day = russianDate(s.ends_at, "d MMMM");
    if (s.active && s.ends_at > unixSeconds(now)) {
        // The interval with the fraction of the current second.
        double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
        double interval = static_cast<double>(s.ends_at) - nowSeconds;
        if (interval < 86400) return "До " + russianDate(s.ends_at, "d MMMM, HH:mm") + " · меньше суток";
        // Rounds up: 216000 seconds are 2.5 days and read as 3, and exactly 86400 read as 1.
        double left = std::ceil(interval / 86400);
        auto days = static_cast<int64_t>(left);  // at most about 1.1e14 for the latest end
        return "До " + day + " · осталось " + std::to_string(days) + " " + russianCountForm(days, "день", "дня", "дней");
    }
    return "Закончилась " + day;
}

}  // namespace velor::app
