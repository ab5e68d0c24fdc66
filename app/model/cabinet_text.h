// The cabinet's texts that need the locale's calendar: the subscription's
// summary line, with dates as the ru_RU locale writes them in the system's
// time zone.
#pragma once

#include <cstdint>
#include <string>

#include "app/client/cabinet_data.h"
#include "common/clock.h"

namespace velor::app {

// The Unix time in the system's time zone through a ru_RU date pattern
// ("d MMMM" gives the day and the month in the genitive, "5 марта"); empty
// for a time the calendar cannot hold.
std::string russianDate(int64_t unixSeconds, const char* pattern);

// "Бессрочная подписка", "Выберите тариф для подключения", "До 5 марта ·
// осталось 3 дня", "До 5 марта, 14:30 · меньше суток" or "Закончилась 5 марта".
std::string summary(const CabinetSubscription& s, SysTime now);

}  // namespace velor::app
