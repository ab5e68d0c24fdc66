// The shell of this build runs without windows: the main window and the
// status item are not part of it yet. It says so, and notes on standard
// error what reaches it, so that a running copy can be watched.
#include "app/shell.h"

#include <algorithm>

#include "common/proclog.h"
#include "common/text.h"

namespace velor::app {
namespace {

class HeadlessShell : public Shell {
public:
    void launched() override { logLine("Велор запущен без окон: главного окна и значка в строке меню в этой сборке нет"); }
    void activate() override { logLine("другая копия Велора попросила показать приложение"); }
    void openURLs(const std::vector<std::string>& urls) override {
        for (const auto& u : urls) logLine("получена ссылка " + linkForLog(u));
    }
};

}  // namespace

std::unique_ptr<Shell> makeShell(const Bundle&) { return std::make_unique<HeadlessShell>(); }

std::string linkForLog(const std::string& url) {
    size_t q = url.find('?'), hash = url.find('#');
    std::string out = url.substr(0, std::min(q, hash));
    if (q < hash) {
        std::string query = url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
        char sep = '?';
        for (const auto& item : split(query, '&')) {
            size_t eq = item.find('=');
            out += sep + (eq == std::string::npos ? item : item.substr(0, eq) + "=…");
            sep = '&';
        }
    }
    return quoteText(out);
}

}  // namespace velor::app
