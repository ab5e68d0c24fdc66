// The user check's windows: the offer answers once, by its buttons or by
// being closed, and not at all when the updater closes it; texts are plain.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <optional>

#include "app/update_framework/windows/update_windows_qt.h"

namespace velor::app::updater {
namespace {

namespace fw = framework;

// Both version fields are set and differ, so offerVersionLine has two parts to print. The
// description carries markup on purpose: a label that read it as rich text would show bold letters
// instead of the tags.
fw::UpdateItem item() {
    fw::UpdateItem i;
    i.version = "13";
    i.shortVersion = "0.1.8";
    i.description = "<b>Исправления</b>";
    return i;
}

// Searches all descendants of w for an exact match of the UTF-8 text, and gives nullptr when none
// matches, so callers assert before clicking.
QPushButton* button(QWidget* w, const char* text) {
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

// Takes the first visible top-level dialog and ignores hidden ones. With several visible the
// choice would depend on Qt's list order, so the tests keep to one at a time.
QDialog* shownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

TEST(UpdateWindows, TheOfferAnswersOnceByItsButtons) {
    for (bool install : {true, false}) {
        QtUpdateWindows windows;
        std::vector<bool> answers;
        windows.showOffer(item(), [&](bool a) { answers.push_back(a); });
        QDialog* d = shownDialog();
        ASSERT_TRUE(d);
        // The description is shown as text, never as markup.
        bool plain = false;
        // plain starts false, so the check also fails when no label holds the description at all.
        for (auto* l : d->findChildren<QLabel*>())
            if (l->text() == "<b>Исправления</b>") plain = l->textFormat() == Qt::PlainText;
        EXPECT_TRUE(plain);
        QPushButton* b = button(d, install ? windowtexts::kInstall : windowtexts::kLater);
        ASSERT_TRUE(b);
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(answers, std::vector<bool>{install});
        // An offer already answered must stay at one answer when the updater closes its windows
        // afterwards.
        windows.closeAll();
        EXPECT_EQ(answers.size(), 1u);
    }
}

TEST(UpdateWindows, ClosingTheOfferByHandIsLaterAndTheUpdaterClosingItIsNoAnswer) {
    QtUpdateWindows windows;
    std::vector<bool> answers;
    windows.showOffer(item(), [&](bool a) { answers.push_back(a); });
    ASSERT_TRUE(shownDialog());
    shownDialog()->reject();  // the window's close box
    QApplication::processEvents();
    EXPECT_EQ(answers, std::vector<bool>{false});

    // The same windows object shows a second offer, so the earlier answer is cleared first;
    // anything found later comes from closeAll.
    answers.clear();
    windows.showOffer(item(), [&](bool a) { answers.push_back(a); });
    windows.closeAll();
    QApplication::processEvents();
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(shownDialog());
}

TEST(UpdateWindows, OneWindowAtATime) {
    QtUpdateWindows windows;
    // A total of zero comes first, since a plain done/total division would break on it.
    windows.showProgress(0, 0);
    windows.showProgress(512 << 10, 1 << 20);
    QDialog* d = shownDialog();
    ASSERT_TRUE(d);
    auto* bar = d->findChild<QProgressBar*>();
    ASSERT_TRUE(bar);
    // 512 << 10 is 524288, half of 1 << 20 (1048576). Half reads as 500, so the value is in
    // thousandths.
    EXPECT_EQ(bar->value(), 500);
    windows.showFailure(fw::codes::kArchiveSignature);
    QApplication::processEvents();
    int visible = 0;
    // Each visible dialog adds 1, as the bool turns into an int; a progress window left open
    // beside the failure would give 2.
    for (QWidget* w : QApplication::topLevelWidgets()) visible += qobject_cast<QDialog*>(w) && w->isVisible();
    EXPECT_EQ(visible, 1);
    bool detail = false;
    for (auto* l : shownDialog()->findChildren<QLabel*>()) detail = detail || l->text() == windowtexts::kFailedSignature;
    EXPECT_TRUE(detail);
}

TEST(UpdateWindows, FailureTexts) {
    EXPECT_STREQ(failureDetail(fw::codes::kFeedSignature), windowtexts::kFailedSignature);
    EXPECT_STREQ(failureDetail(fw::codes::kDownloadFailed), windowtexts::kFailedNetwork);
    EXPECT_STREQ(failureDetail(fw::codes::kFeedUnreadable), windowtexts::kFailedNetwork);
    EXPECT_STREQ(failureDetail(fw::codes::kBundleNotWritable), windowtexts::kFailedNotWritable);
    EXPECT_STREQ(failureDetail(fw::codes::kInstallationFailed), windowtexts::kFailedInstall);
    EXPECT_EQ(offerVersionLine(item()), "Версия 0.1.8 (сборка 13)");
    // With no shortVersion the line falls back to the build number alone.
    fw::UpdateItem bare;
    bare.version = "13";
    EXPECT_EQ(offerVersionLine(bare), "Сборка 13");
}

// Every window keeps the same gap between its heading and what follows it,
// whatever its height: extra height never opens up between the texts.
TEST(UpdateWindows, TheHeadingSitsAsCloseToTheTextInEveryWindow) {
    // make is a factory, so each window is built only when its turn comes; name serves just to
    // label failed checks.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
    };
    const Case cases[] = {
        {"up to date", [] { return makeUpToDateWindow(); }},
        {"offer", [] { return makeOfferWindow(item(), [](bool) {}); }},
        {"progress", [] { return makeProgressWindow(); }},
        {"failure, one line", [] { return makeFailureWindow(fw::codes::kArchiveSignature); }},
        {"failure, two lines", [] { return makeFailureWindow(fw::codes::kDownloadFailed); }},
    };
    // The first window's gap becomes the reference, so the test demands equal gaps without fixing
    // a pixel count.
    std::optional<int> first;
    for (const auto& c : cases) {
        std::unique_ptr<QDialog> d = c.make();
        d->show();
        // Geometry is read only after the window is shown and its events have run, when the layout
        // has placed the widgets.
        QApplication::processEvents();
        QLayout* box = d->layout();
        ASSERT_TRUE(box && box->count() >= 2) << c.name;
        // widget() is null for a spacer or nested layout, so both items are checked before use.
        QWidget* heading = box->itemAt(0)->widget();
        QWidget* next = box->itemAt(1)->widget();
        ASSERT_TRUE(heading && next) << c.name;
        // From the heading's last line to the top of what follows.
        auto* title = qobject_cast<QLabel*>(heading);
        ASSERT_TRUE(title) << c.name;
        const int lines = QFontMetrics(title->font())
                              .boundingRect(title->contentsRect(), Qt::TextWordWrap, title->text())
                              .height();
        // The label centres its text vertically, so half the spare height lies below it. With top
        // 10, height 40 and text 20, the text ends at 10 + (40 + 20) / 2 = 40, not at the label's
        // edge, 50.
        const int textBottom = heading->geometry().top() + (heading->height() + lines) / 2;
        int gap = next->geometry().top() - textBottom;
        if (!first) first = gap;
        EXPECT_EQ(gap, *first) << c.name;
        // Every wrapped text exactly as tall as its lines: no room of its own above or below.
        for (auto* l : d->findChildren<QLabel*>()) {
            if (!l->wordWrap()) continue;
            EXPECT_EQ(l->height(), l->heightForWidth(l->width())) << c.name << ": " << l->text().toStdString();
        }
        d->hide();
    }
}

}  // namespace
}  // namespace velor::app::updater
