// The user check's windows: the offer answers once, by its buttons or by
// being closed, and not at all when the updater closes it; texts are plain.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/updater/windows/update_windows_qt.h"

namespace velor::app::updater {
namespace {

namespace fw = framework;

// The description carries markup on purpose: a label that treated it as rich text would hide the
// tags, which the offer test checks for.
fw::UpdateItem item() {
    fw::UpdateItem i;
    i.version = "13";
    i.shortVersion = "0.1.8";
    i.description = "<b>Исправления</b>";
    return i;
}

// Matches the whole caption, decoded as UTF-8 because the texts are not ASCII. Null when no button
// has it, so callers assert before clicking.
QPushButton* button(QWidget* w, const char* text) {
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

// Hidden dialogs are skipped, since a closed one may still be among the top-level widgets. With
// several visible the first found wins, so the result is only definite while one window is open.
QDialog* shownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

TEST(UpdateWindows, TheOfferAnswersOnceByItsButtons) {
    for (bool install : {true, false}) {
        QtUpdateWindows windows;
        // Answers are collected in a list rather than a flag, so a second call of the callback
        // would show as an extra element.
        std::vector<bool> answers;
        windows.showOffer(item(), [&](bool a) { answers.push_back(a); });
        QDialog* d = shownDialog();
        ASSERT_TRUE(d);
        // The description is shown as text, never as markup.
        bool plain = false;
        // QLabel::text() returns the source string whatever the format, so finding the text proves
        // nothing by itself; the format decides. No matching label leaves plain false.
        for (auto* l : d->findChildren<QLabel*>())
            if (l->text() == "<b>Исправления</b>") plain = l->textFormat() == Qt::PlainText;
        EXPECT_TRUE(plain);
        QPushButton* b = button(d, install ? windowtexts::kInstall : windowtexts::kLater);
        ASSERT_TRUE(b);
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(answers, std::vector<bool>{install});
        // Closing after an answer must not report a second one.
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

    // Emptied so that the check below speaks of the second offer alone.
    answers.clear();
    windows.showOffer(item(), [&](bool a) { answers.push_back(a); });
    windows.closeAll();
    QApplication::processEvents();
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(shownDialog());
}

TEST(UpdateWindows, OneWindowAtATime) {
    QtUpdateWindows windows;
    // A total of zero must be accepted before the real size is known.
    windows.showProgress(0, 0);
    windows.showProgress(512 << 10, 1 << 20);
    QDialog* d = shownDialog();
    ASSERT_TRUE(d);
    auto* bar = d->findChild<QProgressBar*>();
    ASSERT_TRUE(bar);
    // 512 << 10 is 524288, half of 1 << 20, and half reads 500 on the bar.
    EXPECT_EQ(bar->value(), 500);
    windows.showFailure(fw::codes::kArchiveSignature);
    QApplication::processEvents();
    int visible = 0;
    // Each visible dialog adds 1, so a progress window left open beside the failure would make 2.
    for (QWidget* w : QApplication::topLevelWidgets()) visible += qobject_cast<QDialog*>(w) && w->isVisible();
    EXPECT_EQ(visible, 1);
    bool detail = false;
    for (auto* l : shownDialog()->findChildren<QLabel*>()) detail = detail || l->text() == windowtexts::kFailedSignature;
    EXPECT_TRUE(detail);
}

// Several codes may share one text: a failed download and an unreadable feed both read as a
// network failure.
TEST(UpdateWindows, FailureTexts) {
    EXPECT_STREQ(failureDetail(fw::codes::kFeedSignature), windowtexts::kFailedSignature);
    EXPECT_STREQ(failureDetail(fw::codes::kDownloadFailed), windowtexts::kFailedNetwork);
    EXPECT_STREQ(failureDetail(fw::codes::kFeedUnreadable), windowtexts::kFailedNetwork);
    EXPECT_STREQ(failureDetail(fw::codes::kBundleNotWritable), windowtexts::kFailedNotWritable);
    EXPECT_STREQ(failureDetail(fw::codes::kInstallationFailed), windowtexts::kFailedInstall);
    EXPECT_EQ(offerVersionLine(item()), "Версия 0.1.8 (сборка 13)");
    // Without a short version the line falls back to the build number alone.
    fw::UpdateItem bare;
    bare.version = "13";
    EXPECT_EQ(offerVersionLine(bare), "Сборка 13");
}

}  // namespace
}  // namespace velor::app::updater
