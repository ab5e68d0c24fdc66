/*
 * Builds the small dialogs of a user's update check and keeps at most one of them as the current
 * window. Each maker returns a finished dialog that is not yet shown and belongs to the caller;
 * present() closes the window before it, leaves the new one to Qt's delete-on-close and shows it
 * without waiting. The user's choice comes back through the dialog's finished signal, which
 * closeAll() disconnects before closing, so a replaced offer gives no answer. progress_ tells
 * whether the current window is the download one, so that repeated progress calls update it in
 * place.
 */
#include "app/update_framework/windows/update_windows_qt.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace velor::app::updater {
namespace {

constexpr int kWidth = 360;
// setProgress finds the bar again by this name, since the maker hands out a plain QDialog without
// pointers to its parts.
constexpr const char* kBarName = "progress";

QLabel* plainLabel(const std::string& text, QWidget* parent, bool heading = false) {
    auto* l = new QLabel(QString::fromStdString(text), parent);
    // Texts from the feed are shown as they stand, never as markup.
    l->setTextFormat(Qt::PlainText);
    // fitToWidth gives a fixed height only to wrapping labels, so every text made here is measured
    // there.
    l->setWordWrap(true);
    if (heading) {
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() + 1);
        f.setWeight(QFont::DemiBold);
        l->setFont(f);
    }
    return l;
}

std::unique_ptr<QDialog> window() {
    auto d = std::make_unique<QDialog>();
    d->setWindowTitle(windowtexts::kTitle);
    auto* box = new QVBoxLayout(d.get());
    box->setContentsMargins(20, 20, 20, 16);
    box->setSpacing(10);
    return d;
}

// The cast is unchecked: it holds only for dialogs made by window(), which installs a QVBoxLayout.
QVBoxLayout* boxOf(QDialog& d) { return static_cast<QVBoxLayout*>(d.layout()); }

// The window at its width, each wrapped text exactly as tall as its lines
// there: a wrapped label's own minimum is its text at a narrow width, and
// the height that would add went between the texts, more in some windows
// than in others.
void fitToWidth(QDialog& d) {
    // Call this last, after the texts are added: a label added later would keep its own minimum
    // height. With side margins of 20 the texts get 360 - 20 - 20 = 320 pixels, and adjustSize
    // then takes the dialog's height from the labels fixed here.
    d.setFixedWidth(kWidth);
    const QMargins m = boxOf(d)->contentsMargins();
    const int inner = kWidth - m.left() - m.right();
    for (auto* l : d.findChildren<QLabel*>())
        if (l->wordWrap()) l->setFixedHeight(l->heightForWidth(inner));
    d.adjustSize();
}

void closeButton(QDialog& d) {
    auto* buttons = new QDialogButtonBox(&d);
    auto* close = buttons->addButton(windowtexts::kClose, QDialogButtonBox::AcceptRole);
    close->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    boxOf(d)->addWidget(buttons);
}

// One decimal with a comma, as Russian text writes it: 1572864 bytes give "1.5" and then "1,5".
// The largest 64-bit count needs 16 characters, well within the buffer.
std::string megabytes(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    std::string s = buf;
    for (char& c : s)
        if (c == '.') c = ',';
    return s;
}

}  // namespace

const char* failureDetail(int64_t code) {
    // Codes without a case of their own fall to the general installation text, so a new code still
    // shows a sentence.
    switch (code) {
        case framework::codes::kFeedSignature:
        case framework::codes::kArchiveSignature: return windowtexts::kFailedSignature;
        case framework::codes::kFeedUnreadable:
        case framework::codes::kDownloadFailed: return windowtexts::kFailedNetwork;
        case framework::codes::kBundleNotWritable: return windowtexts::kFailedNotWritable;
        default: return windowtexts::kFailedInstall;
    }
}

std::string offerVersionLine(const framework::UpdateItem& item) {
    if (item.shortVersion.empty()) return "Сборка " + item.version;
    return "Версия " + item.shortVersion + " (сборка " + item.version + ")";
}

std::unique_ptr<QDialog> makeUpToDateWindow() {
    auto d = window();
    boxOf(*d)->addWidget(plainLabel(windowtexts::kUpToDate, d.get(), true));
    boxOf(*d)->addWidget(plainLabel(windowtexts::kUpToDateDetail, d.get()));
    closeButton(*d);
    fitToWidth(*d);
    return d;
}

std::unique_ptr<QDialog> makeOfferWindow(const framework::UpdateItem& item, std::function<void(bool)> answer) {
    auto d = window();
    boxOf(*d)->addWidget(plainLabel(windowtexts::kOffer, d.get(), true));
    boxOf(*d)->addWidget(plainLabel(offerVersionLine(item), d.get()));
    // An empty description adds no label, which would otherwise leave an extra gap in the layout.
    if (!item.description.empty()) boxOf(*d)->addWidget(plainLabel(item.description, d.get()));
    auto* buttons = new QDialogButtonBox(d.get());
    auto* install = buttons->addButton(windowtexts::kInstall, QDialogButtonBox::AcceptRole);
    buttons->addButton(windowtexts::kLater, QDialogButtonBox::RejectRole);
    install->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, d.get(), &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, d.get(), &QDialog::reject);
    boxOf(*d)->addWidget(buttons);
    // The answer sits behind a shared pointer because the lambda's captures are const, yet it has
    // to empty the function after the first use.
    auto once = std::make_shared<std::function<void(bool)>>(std::move(answer));
    // finished comes for both buttons and for a window the user closes, the last as a rejection,
    // so one handler covers all three. The function is moved out and cleared before it runs: if
    // the answer itself leads to another window, or the signal comes again, nothing is left to
    // call twice.
    QObject::connect(d.get(), &QDialog::finished, d.get(), [once](int result) {
        auto a = std::move(*once);
        *once = nullptr;
        if (a) a(result == QDialog::Accepted);
    });
    fitToWidth(*d);
    return d;
}

std::unique_ptr<QDialog> makeProgressWindow() {
    auto d = window();
    boxOf(*d)->addWidget(plainLabel(windowtexts::kDownloading, d.get(), true));
    auto* bar = new QProgressBar(d.get());
    bar->setObjectName(kBarName);
    bar->setRange(0, 0);  // busy until the length is known
    bar->setTextVisible(false);
    boxOf(*d)->addWidget(bar);
    // This label does not wrap, so fitToWidth leaves its height to the layout; it stays empty
    // until setProgress knows the total.
    auto* amount = new QLabel(d.get());
    amount->setObjectName("amount");
    amount->setTextFormat(Qt::PlainText);
    boxOf(*d)->addWidget(amount);
    fitToWidth(*d);
    return d;
}

void setProgress(QDialog& window, uint64_t received, uint64_t total) {
    auto* bar = window.findChild<QProgressBar*>(kBarName);
    auto* amount = window.findChild<QLabel*>("amount");
    if (!bar || !amount) return;
    // Leaving here for an unknown total also keeps the division below from dividing by zero.
    if (total == 0) {
        bar->setRange(0, 0);
        amount->clear();
        return;
    }
    bar->setRange(0, 1000);
    // The bar counts in thousandths because it takes an int while the sizes are 64-bit. 3 MiB of
    // 12 MiB gives 3145728 * 1000 / 12582912 = 250, with the text "3,0 из 12,0 МБ". More bytes
    // than announced hold the bar at 1000, though the text still shows the real amount.
    bar->setValue(static_cast<int>(std::min<uint64_t>(received, total) * 1000 / total));
    amount->setText(QString::fromStdString(megabytes(received) + " из " + megabytes(total) + " МБ"));
}

std::unique_ptr<QDialog> makeFailureWindow(int64_t code) {
    auto d = window();
    boxOf(*d)->addWidget(plainLabel(windowtexts::kFailed, d.get(), true));
    boxOf(*d)->addWidget(plainLabel(failureDetail(code), d.get()));
    closeButton(*d);
    fitToWidth(*d);
    return d;
}

QtUpdateWindows::~QtUpdateWindows() { closeAll(); }

void QtUpdateWindows::present(std::unique_ptr<QDialog> w) {
    closeAll();
    // From here the dialog deletes itself when closed, so the unique_ptr must release it below or
    // it would be deleted twice. open_ is a QPointer and turns null by itself once the dialog is
    // gone.
    w->setAttribute(Qt::WA_DeleteOnClose);
    // Above the application's floating windows, as its alerts are: a window
    // of its own would open underneath them, out of reach.
    w->setWindowFlag(Qt::WindowStaysOnTopHint);
    open_ = w.release();
    open_->show();
    open_->raise();
    open_->activateWindow();
}

void QtUpdateWindows::showUpToDate() {
    progress_ = false;
    present(makeUpToDateWindow());
}

void QtUpdateWindows::showOffer(const framework::UpdateItem& item, std::function<void(bool)> answer) {
    progress_ = false;
    // An offer still open is closed by present(), and its earlier answer is dropped without being
    // called.
    present(makeOfferWindow(item, std::move(answer)));
}

void QtUpdateWindows::showProgress(uint64_t received, uint64_t total) {
    // Both tests are needed: a progress window closed by the user ends with open_ null while
    // progress_ is still true, and an offer just accepted may still be in open_ while progress_ is
    // false.
    if (!open_ || !progress_) {
        present(makeProgressWindow());
        // Set after present(), whose closeAll() resets it; set before, it would be lost and each
        // call would open a new window.
        progress_ = true;
    }
    setProgress(*open_, received, total);
}

void QtUpdateWindows::showFailure(int64_t code) {
    progress_ = false;
    present(makeFailureWindow(code));
}

void QtUpdateWindows::closeAll() {
    progress_ = false;
    if (!open_) return;
    // open_ is cleared before the close, so code that runs during it already sees no current
    // window.
    QDialog* d = open_;
    open_ = nullptr;
    // Closed by us: the offer's answer is not given.
    QObject::disconnect(d, &QDialog::finished, nullptr, nullptr);
    d->close();
}

}  // namespace velor::app::updater
