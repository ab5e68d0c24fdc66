// The alert port's message box: rendered headless, plain text only, Russian
// standard buttons, and the button the user pressed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "app/model/language.h"
#include "app/startup.h"
#include "app/views/message_box.h"
#include "app/views/velor_style.h"
#include "tests/support/paths.h"

namespace velor::app {
namespace {

// Builds message boxes from Alert values and checks what Qt makes of them: texts, buttons,
// colours, width, owner and the index given back. The fixture sets the Russian locale and
// translations before each test, since button texts are compared. Several tests only inspect a box
// from MessageBoxAlerts::build. Where an answer matters they call runModal, which blocks, so they
// first queue a timer callback that finds the open box from inside its event loop and presses a
// button, rejects the box or deletes its owner. The texts inside a box are reached through the
// object names Qt gives its labels.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Null when the box has no label of that name, so callers assert on the pointers first.
// QMessageBox creates the informative label only once it has an informative text.
QLabel* label(QMessageBox& box, const char* name) { return box.findChild<QLabel*>(QString::fromLatin1(name)); }

class AlertTest : public ::testing::Test {
protected:
    // Widgets need a QApplication, which must exist before the test starts. A skip or a fatal
    // failure in here also keeps the test body from running.
    void SetUp() override {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) GTEST_SKIP() << "no QApplication";
        useRussianLocale();
        ASSERT_TRUE(installRussianTranslations(*QCoreApplication::instance()))
            << "Qt's Russian translations are missing (package qt6-translations-l10n)";
    }
};

TEST_F(AlertTest, StartupAlertRendersToPNG) {
    // ELOOP is the code AppInstance::make gives when it finds a symbolic link in place of its lock
    // file.
    auto box = MessageBoxAlerts::build(startupAlert(Error(std::strerror(ELOOP), ELOOP)));
    box->show();
    QImage image = box->grab().toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 200);
    EXPECT_GT(image.height(), 80);
    // Text and icon were drawn: more than a handful of colours.
    QSet<QRgb> colours;
    // Every second pixel each way is sample enough: a 300 by 120 image still gives 150 * 60 = 9000
    // of them. A box painted in one flat colour would count 1.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8);
    test::TempDir dir;
    std::string png = dir / "startup-alert.png";
    ASSERT_TRUE(image.save(q(png), "PNG"));
    EXPECT_GT(std::filesystem::file_size(png), 1000u);

    EXPECT_EQ(box->windowTitle(), "Велор");
    EXPECT_EQ(box->text(), "Не удалось запустить Велор");
    EXPECT_EQ(box->informativeText(),
              q("Не удалось проверить, запущено ли другое окно: слишком много уровней символических ссылок"));
    auto buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 1);
    // In Cyrillic letters: Qt's Russian catalogue keeps its standard button Latin.
    EXPECT_EQ(buttons[0]->text(), QString(QChar(0x41E)) + QChar(0x41A));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), "OK");
    // translate gives back its source text when no catalogue is installed, so the check on OK
    // would pass without one. Cancel coming back in Russian proves that the catalogue is in use.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Отмена") << "standard texts are not Russian";
    // The only button is both default and escape, so Enter and Escape lead to the same answer.
    EXPECT_EQ(box->defaultButton(), buttons[0]);
    EXPECT_EQ(box->escapeButton(), buttons[0]);
    box->hide();
}

TEST_F(AlertTest, TextsAreNeverMarkup) {
    Alert a{"<b>жирный</b>", "<a href=\"x\">ссылка</a> & <i>ещё</i>\nстрока", {}};
    auto box = MessageBoxAlerts::build(a);
    QLabel* main = label(*box, "qt_msgbox_label");
    QLabel* info = label(*box, "qt_msgbox_informativelabel");
    ASSERT_TRUE(main && info);
    // The format is what decides how tags are shown. QLabel::text returns the stored string under
    // any format, so the text comparisons below would pass for a label that renders the tags as
    // markup.
    EXPECT_EQ(main->textFormat(), Qt::PlainText);
    EXPECT_EQ(info->textFormat(), Qt::PlainText);
    EXPECT_EQ(main->text(), q(a.message));
    EXPECT_EQ(info->text(), q(a.informative));
}

TEST_F(AlertTest, AnswersTheButtonPressed) {
    Alert a{"Удалить логи?", "", {"Удалить & забыть", "Отмена"}};
    auto box = MessageBoxAlerts::build(a);
    auto buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(box->defaultButton(), buttons[0]);
    // A single & in a button text marks the next letter as its shortcut and is not drawn, so it
    // has to be doubled for the user to see one.
    EXPECT_EQ(buttons[0]->text(), "Удалить && забыть");
    EXPECT_EQ(box->escapeButton(), buttons[1]);

    // The one button of an alert that names none answers as the first.
    const Alert one{"Не удалось выгрузить журналы", "Помощник не ответил.", {}};
    // want is an index into the alert's own button list. Escape on the first alert gives 1, its
    // escape button; the second alert has an empty list, and both a click and Escape give 0.
    struct Case {
        const Alert& alert;
        int press;  // index to click; -1: close with Escape
        int want;
    } cases[] = {{a, 0, 0}, {a, 1, 1}, {a, -1, 1}, {one, 0, 0}, {one, -1, 0}};
    for (const auto& c : cases) {
        MessageBoxAlerts alerts;
        bool pressed = false;
        // Answer as the user would, once the box is up.
        std::function<void()> answer = [&] {
            // Null while no modal box is up yet; the callback then queues itself again 10 ms
            // later. It is kept in a std::function so that it can name itself.
            auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!open) {
                QTimer::singleShot(10, answer);
                return;
            }
            pressed = true;
            if (c.press < 0)
                open->reject();
            else
                open->buttons()[c.press]->click();
        };
        // Queued before runModal, because that call returns only after the answer and its event
        // loop is what runs the timer.
        QTimer::singleShot(0, answer);
        EXPECT_EQ(alerts.runModal(c.alert), c.want) << c.alert.message << " " << c.press;
        // Without this, a runModal that returned the expected number without showing a box would
        // pass.
        EXPECT_TRUE(pressed);
    }
}

TEST_F(AlertTest, TheTitleIsBoldAndTheTextKeepsAReadableWidth) {
    struct Case {
        const char* informative;
        int lines;  // of the text, at most
    } cases[] = {
        {"Запрос не выполнен.", 1},
        {"Включение прервёт текущие интернет-соединения. Напрямую останутся доступны локальная сеть и проверенные "
         "серверы VPN. Привычные исключения пойдут через VPN.",
         5},
    };
    for (const auto& c : cases) {
        auto box = MessageBoxAlerts::build({"Не удалось войти", c.informative, {}});
        box->show();
        // Lets pending layout events run, so that the label has its final rectangle before it is
        // measured.
        QApplication::processEvents();
        QLabel* title = label(*box, "qt_msgbox_label");
        QLabel* info = label(*box, "qt_msgbox_informativelabel");
        ASSERT_TRUE(title && info);
        EXPECT_GT(title->font().weight(), info->font().weight()) << c.informative;
        const QFontMetrics fm(info->font());
        // The width of the text on a single line. A text half as wide as kTextWidth needs only its
        // own width, one three times as wide must get at least kTextWidth.
        const int natural = fm.horizontalAdvance(info->text());
        // As wide as the text or the readable width, whichever is less.
        EXPECT_GE(info->contentsRect().width(), std::min(natural, MessageBoxAlerts::kTextWidth)) << c.informative;
        // Wraps the text again at the width the label got; the height allowed is the number of
        // lines times the line spacing.
        const QRect laidOut = fm.boundingRect(info->contentsRect(), Qt::TextWordWrap, info->text());
        EXPECT_LE(laidOut.height(), fm.lineSpacing() * c.lines) << c.informative;
        box->hide();
    }
}

TEST_F(AlertTest, ADestructiveButtonIsRedAndTheOthersAreNot) {
    Alert a{"Удалить устройство?", "Доступ прекратится.", {"Отмена", "Удалить"}};
    // An index into the button list: 1 is the second button, and -1 further down marks none.
    a.destructive = 1;
    for (bool dark : {false, true}) {
        QWidget window;
        if (dark) window.setPalette(darkPalette());
        auto box = MessageBoxAlerts::build(a, &window);
        ASSERT_EQ(box->buttons().size(), 2);
        // The red depends on the look of the window the box is built over, so both looks are
        // tried.
        const QColor red = dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xff, 0x3b, 0x30);
        for (auto* b : box->buttons()) {
            const bool destroys = b->text() == "Удалить";
            // Comparing the two booleans checks both directions at once: the destructive button
            // must be red and the other must not be.
            EXPECT_EQ(b->palette().color(QPalette::Active, QPalette::ButtonText) == red, destroys)
                << dark << " " << b->text().toStdString();
        }
    }
    a.destructive = -1;
    auto plain = MessageBoxAlerts::build(a);
    for (auto* b : plain->buttons())
        EXPECT_EQ(b->palette().color(QPalette::ButtonText), plain->palette().color(QPalette::ButtonText));
}

TEST_F(AlertTest, OverAWindowTheAlertTakesItsPalette) {
    QWidget window;
    window.setPalette(darkPalette());
    MessageBoxAlerts alerts;
    auto open = alerts.open({"Выйти из аккаунта?", "", {"Отмена", "Выйти"}}, &window, [](int) {});
    // Found only if the box is a descendant of the window, so this checks its parent too. Unlike
    // runModal, open returns while the box is still up.
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    EXPECT_TRUE(isDark(box->palette()));
    EXPECT_EQ(box->palette().color(QPalette::Window), darkPalette().color(QPalette::Window));
    // Kept above its window, which floats, as the modal alerts are.
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    open->close();
}

// A page that paints itself in another look than its window gives the alert
// over it that look; what does not paint (a label) leaves the page's.
TEST_F(AlertTest, TheAlertTakesTheLookOfThePageItCovers) {
    QPalette light = QApplication::style()->standardPalette();
    // setPalette takes from a palette only the roles marked in its resolve mask and inherits the
    // others from the parent. With all bits set, the page stays light inside a dark window.
    light.setResolveMask(~QPalette::ResolveMask(0));
    struct Case {
        const char* what;
        bool page;       // a page fills the window's middle
        bool pageLight;  // and draws itself in the light look
        bool dark;       // the alert's look
    } cases[] = {
        {"no page: the window's", false, false, true},
        {"a light page over a dark window", true, true, false},
        {"a page in the window's look", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.setPalette(darkPalette());
        window.resize(300, 200);
        if (c.page) {
            auto* page = new QWidget(&window);
            page->setGeometry(0, 0, 300, 200);
            // Filling its own background is what makes this widget one that paints, as opposed to
            // the label on it.
            page->setAutoFillBackground(true);
            if (c.pageLight) page->setPalette(light);
            // A label at the middle, in a colour of its own.
            auto* text = new QLabel(QStringLiteral("текст"), page);
            QPalette red = text->palette();
            red.setColor(QPalette::WindowText, Qt::red);
            text->setPalette(red);
            // Spans 100 to 200 across and 80 to 120 down, so it lies over the window's middle at
            // (150, 100) and has to be passed over to reach the page.
            text->setGeometry(100, 80, 100, 40);
        }
        window.show();
        QApplication::processEvents();
        auto box = MessageBoxAlerts::build({"Не удалось войти", "", {}}, &window);
        EXPECT_EQ(isDark(box->palette()), c.dark);
        // Being dark is not enough: the background must be the very colour of darkPalette() in the
        // dark cases and differ from it in the light one.
        EXPECT_EQ(box->palette().color(QPalette::Window) == darkPalette().color(QPalette::Window), c.dark);
    }
}

TEST_F(AlertTest, ABoxBelongsToItsShownOwnerAndOutlivesNoneOfIt) {
    Alert a{"Удалить логи?", "", {"Удалить", "Отмена"}};
    auto* owner = new QWidget;
    owner->show();
    // The owner is read through the callback, so pointing the variable at another widget changes
    // the parent of the next box.
    MessageBoxAlerts alerts([&owner] { return owner; });
    // Up: its owner's dialog, modal to the application. Then the owner goes,
    // taking the open box with it: the answer is the escape button's.
    std::function<void()> look = [&] {
        auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!open) {
            QTimer::singleShot(10, look);
            return;
        }
        EXPECT_EQ(open->parentWidget(), owner);
        EXPECT_EQ(open->windowModality(), Qt::ApplicationModal);
        // The box is a child of the owner and is deleted here while runModal is still waiting on
        // it.
        delete owner;
        owner = nullptr;
    };
    QTimer::singleShot(0, look);
    // Index 1 is the second button, so losing the window counts as a cancel and not as consent to
    // delete.
    EXPECT_EQ(alerts.runModal(a), 1);
    EXPECT_EQ(owner, nullptr);

    // A hidden owner owns nothing.
    QWidget hidden;
    // Never shown, so the box must come up without a parent although the callback does return a
    // widget.
    owner = &hidden;
    std::function<void()> close = [&] {
        auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!open) {
            QTimer::singleShot(10, close);
            return;
        }
        EXPECT_EQ(open->parentWidget(), nullptr);
        open->buttons()[0]->click();
    };
    QTimer::singleShot(0, close);
    EXPECT_EQ(alerts.runModal(a), 0);
}

}  // namespace
}  // namespace velor::app
