// The cabinet reply of GET /account/cabinet as the application decodes it,
// and every text the cabinet makes of it. The user helper passes on what the
// provider sent: names, prices, dates and limits can be anything.
#include <limits>

#include "app/client/cabinet_data.h"
#include "app/model/cabinet_text.h"
#include "common/json_reader.h"
#include "fuzz/target.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(cabinet_data) {
    auto d = app::decodeCabinetData(input);
    if (!d) return;
    fuzz::check(readJSON(input).has_value(), "a cabinet decoded from what is not a bounded document");
    // The times around the ends of the range as well as the present.
    for (SysTime now : {SysTime(std::chrono::seconds(1'800'000'000)), SysTime{}}) {
        const auto& s = d->subscription;
        fuzz::check(!s.status(now).empty(), "no status line");
        fuzz::check(!app::summary(s, now).empty(), "no summary line");
        fuzz::check(!s.isActive(now) || s.active, "an inactive subscription counted active");
    }
    for (const auto& dev : d->devices) {
        fuzz::check(!dev.displayName().empty(), "a device without a name to show");
        auto sym = dev.symbol();
        fuzz::check(sym == "ipad" || sym == "iphone" || sym == "laptopcomputer", "a device symbol we cannot draw");
    }
    for (const auto& p : d->plans) {
        fuzz::check(!p.price().empty() && !p.renewalPrice().empty(), "a price without text");
        fuzz::check(!p.priceTerms().empty(), "no price terms");
        fuzz::check(p.devicesDescription().rfind(std::to_string(p.devices_limit) + " ", 0) == 0, "a device count misprinted");
        fuzz::check(!p.firstMonth() || p.renewal_price_minor, "a first month without a renewal price");
    }
}

}  // namespace
}  // namespace velor
