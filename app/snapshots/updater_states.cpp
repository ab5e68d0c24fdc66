/*
 * Builds the list of updater window pictures, each a name paired with a function that makes one
 * dialog and grabs it. updaterSnapshots creates no window itself: windowState wraps a maker that
 * runs when that picture is taken. The makers feed fixed sample values to the window functions, so
 * no real update check is involved.
 */
#include "app/snapshots/updater_states.h"

#include <QDialog>

#include "app/snapshots/shell_states.h"
#include "app/update_framework/windows/update_windows_qt.h"

namespace velor::app {
namespace {

namespace fw = framework;

Snapshot windowState(std::string name, std::function<std::unique_ptr<QDialog>()> make) {
    return {std::move(name), [make] {
                // The dialog belongs to this call and is destroyed on return, after the grab has
                // been taken.
                auto w = make();
                return grabShown(*w);
            }};
}

fw::UpdateItem offered(std::string description) {
    fw::UpdateItem item;
    item.version = "13";
    item.shortVersion = "0.1.8";
    item.description = std::move(description);
    // 24 << 20 is 25165824, the same total that the progress picture passes to setProgress.
    item.length = 24 << 20;
    return item;
}

}  // namespace

std::vector<Snapshot> updaterSnapshots() {
    using namespace updater;
    return {
        windowState("updater-up-to-date", [] { return makeUpToDateWindow(); }),
        windowState("updater-offer",
                    [] { return makeOfferWindow(offered("Исправления и ускорение подключения"), [](bool) {}); }),
        windowState("updater-offer-long",
                    [] {
                        // A long text with literal tags shows both wrapping and whether markup
                        // stays visible as text.
                        return makeOfferWindow(
                            offered("Новый выбор канала, точнее оценка задержки, исправлены переподключения после сна. "
                                    "Текст описания показывается как есть: <b>без разметки</b>."),
                            [](bool) {});
                    }),
        windowState("updater-progress-start", [] { return makeProgressWindow(); }),
        windowState("updater-progress",
                    [] {
                        auto w = makeProgressWindow();
                        // 9 of 24 puts the picture part-way, at 37.5 percent.
                        setProgress(*w, 9 << 20, 24 << 20);
                        return w;
                    }),
        windowState("updater-failed-signature", [] { return makeFailureWindow(fw::codes::kArchiveSignature); }),
        windowState("updater-failed-download", [] { return makeFailureWindow(fw::codes::kDownloadFailed); }),
        windowState("updater-failed-not-writable", [] { return makeFailureWindow(fw::codes::kBundleNotWritable); }),
    };
}

}  // namespace velor::app
