// The main window over a fixed source: layout, what its controls call, the
// toolbar's toggles, menu and popover, and outside text shown as plain text.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <functional>
#include <map>

#include "app/snapshots/fixed_source.h"
#include "app/views/channel_row.h"
#include "app/views/main_view.h"
#include "app/views/metric.h"
#include "app/views/power_button.h"
#include "app/views/subscription_badge_button.h"
#include "app/views/toolbar.h"
#include "app/views/update_banner.h"
#include "tests/views/inputs.h"
#include "tests/views/view_testing.h"

namespace velor::app {
namespace {

using Calls = std::vector<std::string>;

using testing_inputs::runningOn;
using testing_inputs::stopped;

// A shown main window over a fixed source.
struct Window {
    // Declared before the view, which is built on it and keeps listening to it. Members are
    // destroyed in reverse order, so the view goes first.
    FixedSource source;
    std::unique_ptr<MainView> view;

    // Waits until the window is exposed, because the mouse helpers below need its native window
    // handle and a finished layout. The check is an EXPECT, as gtest's ASSERT macros cannot be
    // used in a constructor.
    explicit Window(MainInputs in) : source(std::move(in)), view(std::make_unique<MainView>(source)) {
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    ~Window() {
        // A popup left open would grab the mouse for the whole application and swallow the first
        // click of the next test. This body runs before the members go, so the popup still has its
        // parent.
        if (QWidget* p = QApplication::activePopupWidget()) p->close();
    }

    // Looks up a descendant by type and object name, hidden ones included. A miss is recorded as a
    // failure but the test runs on with a null pointer, so callers that must not continue assert
    // on the result.
    template <class T = QWidget>
    T* child(const char* name) const {
        T* w = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QAction* item(const char* name) const { return child<QAction>(name); }
    // Edits a copy of the current inputs, so changes from earlier calls in a test add up. The
    // source is set even if the edit does nothing, which the repaint test relies on.
    void set(const std::function<void(MainInputs&)>& edit) {
        MainInputs in = source.inputs();
        edit(in);
        source.set(in);
        // The window takes its new height from the layout's posted request.
        QApplication::processEvents();
    }
    // Sends the click to the window in window coordinates instead of to the widget. Qt then picks
    // the receiver as it would for a real press, so a disabled, covered or hidden control behaves
    // as it does for a user.
    void click(QWidget* w, QPoint at) {
        QTest::mouseClick(view->windowHandle(), Qt::LeftButton, {}, w->mapTo(view.get(), at));
    }
    // Qt's double click includes a full single click first, so a row sees two presses before it
    // counts as doubled.
    void doubleClick(QWidget* w, QPoint at) {
        QTest::mouseDClick(view->windowHandle(), Qt::LeftButton, {}, w->mapTo(view.get(), at));
    }
    // The point is relative to the row. at() throws for an index without a row instead of reading
    // past the end.
    void clickRow(int i) { click(view->rows().at(static_cast<size_t>(i)), {30, 8}); }
    void doubleClickRow(int i) { doubleClick(view->rows().at(static_cast<size_t>(i)), {30, 8}); }
    // Aims at the middle of the button; the offset moves the press from there.
    void pressPower(QPoint offset = {}) { click(view->powerButton(), QPoint(50, 50) + offset); }
};

// The paint events the view and its widgets get, by object name.
class PaintCounter : public QObject {
public:
    // Watches the widgets that exist now; any created later are not counted. Create it after the
    // window, so that it is destroyed first.
    explicit PaintCounter(QWidget* top) {
        top->installEventFilter(this);
        for (QWidget* w : top->findChildren<QWidget*>()) w->installEventFilter(this);
    }
    // A name appears only once its widget has painted, so an empty map means no paints. Widgets
    // without a name share the empty key.
    std::map<std::string, int> painted;
    std::string names() const {
        std::string all;
        for (const auto& [name, n] : painted) all += name + " ";
        return all;
    }

protected:
    // Returning false lets the event go on to its widget, so counting does not change what is
    // drawn.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++painted[o->objectName().toStdString()];
        return false;
    }
};

TEST(MainView, AnAnnouncementThatChangesNothingRepaintsNothing) {
    MainInputs in = runningOn(0);
    in.status.down_bps = 2'000'000;
    in.signedIn = true;
    in.subscriptionActive = true;
    Window w(in);
    // Lets the paints that belong to showing the window pass before the counter is attached.
    QTest::qWait(50);
    PaintCounter paints(w.view.get());
    // The model announces every poll, also one that leaves everything as it was.
    for (int i = 0; i < 3; ++i) {
        w.set([](MainInputs&) {});
        // Repaints arrive through the event loop, so an unwanted one needs this time to turn up.
        QTest::qWait(20);
    }
    EXPECT_TRUE(paints.painted.empty()) << paints.names();

    // A new rate repaints its tile, not the power button or the badge.
    w.set([](MainInputs& in) { in.status.down_bps = 3'000'000; });
    // Polls, since the paint follows the change with a delay. The counter was not cleared; the
    // check above proved it empty.
    EXPECT_TRUE(test::waitFor([&] { return paints.painted.count("downTile") > 0; })) << paints.names();
    // 3000000 bit/s falls in the range with one decimal, so the tile reads "3.0".
    EXPECT_EQ(w.child<Metric>("downTile")->value().toStdString(), rate(3'000'000));
    // The key exists only after a paint, so a count of 0 means the widget was left alone.
    EXPECT_EQ(paints.painted.count("powerButton"), 0u) << paints.names();
    EXPECT_EQ(paints.painted.count("subscriptionBadge"), 0u) << paints.names();
}

TEST(MainView, IsExactly400WideAtItsNaturalHeight) {
    const std::vector<std::pair<const char*, std::function<MainInputs()>>> states = {
        {"first start", [] { return MainInputs{}; }},
        {"three channels", [] { return stopped(); }},
        {"a long message and a long channel name",
         [] {
             MainInputs in = runningOn(0);
             // 300 of a wide letter, and below it a message without a single place to break:
             // neither may push the window wider.
             in.status.channels[0] = std::string(300, 'W');
             in.status.message = std::string(2000, 'x');
             return in;
         }},
    };
    for (const auto& [name, inputs] : states) {
        SCOPED_TRACE(name);
        Window w(inputs());
        EXPECT_EQ(w.view->width(), 400);
        // The size hint is what the layout asks for. Equality shows that the window neither clips
        // its content nor keeps spare height.
        EXPECT_EQ(w.view->height(), w.view->sizeHint().height());
    }
}

TEST(MainView, HiddenElementsTakeNoSpaceAndTheCheckLineKeepsItsOwn) {
    Window w(runningOn(1));
    // Measured with the link verified, so the check line is hidden. The heights below are compared
    // with this one.
    const int base = w.view->height();

    w.set([](MainInputs& in) { in.status.verified = false; });  // the check line shows
    EXPECT_TRUE(w.child("checkLine")->isVisible());
    // Equal heights show that the line's space is reserved while it is hidden, so the window does
    // not jump as a check starts and ends.
    EXPECT_EQ(w.view->height(), base);

    w.set([](MainInputs& in) {
        // Back to the state base was measured in, so the banner is the only difference.
        in.status.verified = true;
        in.updateAvailable = true;
        in.update.target_build = 2;
    });
    auto* banner = w.child<UpdateBanner>("updateBanner");
    ASSERT_TRUE(banner->isVisible());
    // A shown banner costs its own height and one gap; hidden, it must give back both, as the next
    // step checks.
    EXPECT_EQ(w.view->height(), base + banner->height() + MainView::kSpacing);
    // Read as a Qt property, which works without knowing the title's widget class.
    EXPECT_EQ(w.child("updateBannerTitle")->property("text").toString(), "Доступно обновление");

    w.set([](MainInputs& in) { in.updateAvailable = false; });
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(w.view->height(), base);

    // Without server selection the list goes, and its space with it.
    const int listHeight = w.child("channelList")->height();
    w.set([](MainInputs& in) { in.status.allow_server_selection.reset(); });
    EXPECT_EQ(w.view->height(), base - listHeight - MainView::kSpacing);
}

TEST(MainView, TheCheckLineSitsCloserToThePowerButton) {
    Window w(runningOn(1, false));
    QWidget* line = w.child("checkLine");
    QWidget* block = w.child("powerBlock");
    // QRect's bottom() is the last row inside the rectangle, top plus height minus 1. Adding 1
    // gives the edge: a top of 18 and a height of 100 end at 117, and the edge is 118.
    int powerBottom = w.view->powerButton()->geometry().bottom() + 1;
    // Positions are relative to the parent, so this difference makes sense only while line and
    // button share one.
    EXPECT_EQ(line->geometry().top() - powerBottom, MainView::kSpacing - 8);
    EXPECT_EQ(w.view->powerButton()->geometry().top(), 18);
    EXPECT_EQ(block->geometry().top() - w.view->toolbar()->geometry().bottom() - 1, MainView::kSpacing);
}

TEST(MainView, AClickPicksTheRowAndADoubleClickConnectsIt) {
    Window w(runningOn(2));
    w.clickRow(0);
    // A single click reports that the user chose by hand and connects nothing. The pick itself is
    // kept in the view state, not in the source.
    EXPECT_EQ(w.source.calls(), Calls{"selectManually"});
    EXPECT_EQ(w.view->viewState().selected, 0);
    EXPECT_TRUE(w.view->rows()[0]->look().selected);
    EXPECT_TRUE(w.view->rows()[2]->look().active);
    // Channel 2 still runs, but the target is now row 0, so the button stands for connecting and
    // not for the running channel.
    EXPECT_FALSE(w.view->shown().power.on);
    EXPECT_FALSE(w.child("checkLine")->isVisible());
    // The power button now connects the picked row.
    w.pressPower();
    EXPECT_EQ(w.source.calls(), (Calls{"selectManually", "connect 0"}));

    w.source.clearCalls();
    w.doubleClickRow(1);
    // Both presses of the double click pick the row, and then it is connected. The order matters:
    // the pick is in place before the connect.
    EXPECT_EQ(w.source.calls(), (Calls{"selectManually", "selectManually", "connect 1"}));
}

TEST(MainView, DoubleClicksThatConnectNothing) {
    struct Case {
        const char* name;
        std::function<MainInputs()> inputs;
        // Row 1 in the first two cases is not the active one, so only the state can be what
        // refuses it. The last case is refused for the row itself.
        int row;
    };
    const std::vector<Case> cases = {
        {"busy",
         [] {
             MainInputs in = stopped();
             in.busy = true;
             return in;
         },
         1},
        {"no helper",
         [] {
             MainInputs in = stopped();
             in.status.helper = false;
             return in;
         },
         1},
        {"the running row", [] { return runningOn(2); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(c.inputs());
        w.doubleClickRow(c.row);
        // The row is still picked twice although no connect follows: refusing the connection does
        // not refuse the choice.
        EXPECT_EQ(w.source.calls(), (Calls{"selectManually", "selectManually"}));
    }
}

TEST(MainView, ThePowerButtonIsJudgedAtThePress) {
    struct Case {
        const char* name;
        std::function<MainInputs()> inputs;
        // Added to the middle of the button. The 45 by 45 of one case is about 64 pixels away
        // diagonally, beyond the circle though each coordinate alone is less than 50.
        QPoint offset;
        // An empty list means the press must not reach the source at all.
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"stopped: connect the active channel",
         [] {
             MainInputs in = stopped();
             // Not 0, so "connect 2" can only come from the active channel and not from a default
             // index.
             in.status.active = 2;
             return in;
         },
         {}, {"connect 2"}},
        {"connected: disconnect", [] { return runningOn(1); }, {}, {"disconnect"}},
        {"outside the circle", [] { return stopped(); }, {45, 45}, {}},
        {"checking", [] { return runningOn(1, false); }, {}, {}},
        {"busy",
         [] {
             MainInputs in = runningOn(1);
             in.busy = true;
             return in;
         },
         {}, {}},
        {"no helper",
         [] {
             MainInputs in = stopped();
             in.status.helper = false;
             return in;
         },
         {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(c.inputs());
        // A real press at a point, not a call to click(), so that both the round shape and the
        // disabled state take part.
        w.pressPower(c.offset);
        EXPECT_EQ(w.source.calls(), c.calls);
    }
}

TEST(MainView, ButtonsCallTheirOperations) {
    struct Case {
        const char* name;
        // Applied to the stopped inputs to bring the button on screen.
        std::function<void(MainInputs&)> state;
        const char* button;
        const char* call;
        // Tells apart the buttons that act on the helper or the connection, which wait for a
        // running action, from the app update and the account badge, which do not.
        bool busyDisables;
    };
    const std::vector<Case> cases = {
        {"open the internet", [](MainInputs& in) { in.status.protection_armed = true; }, "openInternetButton",
         "disconnect", true},
        {"install the helper",
         [](MainInputs& in) {
             in.status.helper = false;
             in.helperChecking = false;
         },
         "helperInstallButton", "install", true},
        {"update the helper", [](MainInputs& in) { in.status.helper_outdated = true; }, "helperUpdateButton",
         "install", true},
        {"update the app",
         [](MainInputs& in) {
             in.updateAvailable = true;
             in.update.configured = true;
         },
         "updateBannerButton", "checkUpdates", false},
        {"the badge", [](MainInputs&) {}, "subscriptionBadge", "showAccount", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainInputs in = stopped();
        c.state(in);
        Window w(in);
        // Looked up by the common base class, since the controls in the table are of different
        // button types.
        auto* b = w.child<QAbstractButton>(c.button);
        // click() does nothing on a disabled button, so its state is checked first; a null pointer
        // ends the test here.
        ASSERT_TRUE(b && b->isVisible() && b->isEnabled());
        b->click();
        EXPECT_EQ(w.source.calls(), Calls{c.call});
        // Busy: the buttons of the banners and the notice take no clicks.
        w.set([](MainInputs& in) { in.busy = true; });
        // The button is the same object as before the change: going busy disables it and does not
        // rebuild it.
        EXPECT_EQ(b->isEnabled(), !c.busyDisables);
    }
}

TEST(MainView, MenuTogglesStayPutUntilTheModelMoves) {
    struct Case {
        const char* item;
        // Plays the part of the model taking over the requested value.
        std::function<void(MainInputs&, bool)> model;
        const char* call;
    };
    const std::vector<Case> cases = {
        {"launchAtLoginItem", [](MainInputs& in, bool on) { in.launchAtLogin = on; }, "setLaunchAtLogin"},
        {"autoconnectItem", [](MainInputs& in, bool on) { in.status.autoconnect = on; }, "setAutoconnect"},
        {"autoUpdateItem", [](MainInputs& in, bool on) { in.autoUpdate = on; }, "setAutomaticUpdates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        Window w(stopped());
        QAction* a = w.item(c.item);
        ASSERT_TRUE(a->isCheckable());
        EXPECT_FALSE(a->isChecked());
        // Qt flips a checkable action by itself when it is triggered, so the view has to set the
        // mark back to what the model says.
        a->trigger();
        // The 1 is the value asked for, the opposite of the model's present one. Once the model is
        // on, the same trigger asks for 0.
        EXPECT_EQ(w.source.calls(), Calls{std::string(c.call) + " 1"});
        EXPECT_FALSE(a->isChecked());  // the request may still fail
        w.set([&](MainInputs& in) { c.model(in, true); });
        EXPECT_TRUE(a->isChecked());
        a->trigger();
        // The earlier request is still in the list, so only the last entry is compared.
        EXPECT_EQ(w.source.calls().back(), std::string(c.call) + " 0");
        EXPECT_TRUE(a->isChecked());
    }
}

TEST(MainView, MenuItems) {
    Window w(stopped());
    auto* dots = w.child<QToolButton>("settingsButton");
    EXPECT_EQ(dots->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(dots->toolTip(), "Настройки");
    QMenu* menu = w.view->toolbar()->settingsMenu();
    QStringList texts;
    // Separators become a dash, so that their place is compared along with the texts.
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "—" : a->text());
    EXPECT_EQ(texts, (QStringList{"Запускать при входе в систему", "Подключаться при запуске", "—",
                                  "Учётная запись…", "Проверить обновления", "Обновлять автоматически", "Логи"}));
    // Actions can be triggered without opening the menu. Export and clear are found by name
    // although they are not in the top level list above.
    w.item("accountItem")->trigger();
    w.item("checkUpdatesItem")->trigger();
    w.item("exportLogsItem")->trigger();
    w.item("clearLogsItem")->trigger();
    EXPECT_EQ(w.source.calls(), (Calls{"showAccount", "checkUpdates", "exportLogs", "clearLogs"}));
}

TEST(MainView, TheExportItemIsDisabledDuringAnExport) {
    Window w(stopped());
    QAction* exportItem = w.item("exportLogsItem");
    QAction* clearItem = w.item("clearLogsItem");
    EXPECT_EQ(exportItem->text(), "Экспорт…");
    w.set([](MainInputs& in) { in.exporting = true; });
    EXPECT_EQ(exportItem->text(), "Выгружаю…");
    EXPECT_FALSE(exportItem->isEnabled());
    // Only the export is blocked; clearing the logs stays available meanwhile.
    EXPECT_TRUE(clearItem->isEnabled());
    w.set([](MainInputs& in) { in.exporting = false; });
    EXPECT_EQ(exportItem->text(), "Экспорт…");
    EXPECT_TRUE(exportItem->isEnabled());
}

TEST(MainView, ThePopoverOpensOnTheIconAndClosesWhenTheListEmpties) {
    Window w(stopped());
    QToolButton* icon = w.view->toolbar()->warningButton();
    VPNPopover* popover = w.view->toolbar()->popover();
    EXPECT_FALSE(icon->isVisible());

    w.set([](MainInputs& in) { in.parallelVPNs = {"Corp VPN"}; });
    ASSERT_TRUE(icon->isVisible());
    w.click(icon, {14, 14});
    ASSERT_TRUE(popover->isVisible());
    // The flag in the view state and the popover on screen have to move together, here on opening
    // and below on closing.
    EXPECT_TRUE(w.view->viewState().showVPNWarning);
    EXPECT_EQ(popover->text(), "Одновременно подключён другой VPN: Corp VPN. Он может влиять на соединение и внешний IP.");
    EXPECT_EQ(popover->width(), 290);

    // Emptying the list has to clear the flag as well as hide the popover. If the flag stayed set,
    // the popover would open by itself as soon as a VPN came back.
    w.set([](MainInputs& in) { in.parallelVPNs.clear(); });
    EXPECT_FALSE(popover->isVisible());
    EXPECT_FALSE(icon->isVisible());
    EXPECT_FALSE(w.view->viewState().showVPNWarning);

    // A list that comes back finds the warning closed.
    w.set([](MainInputs& in) { in.parallelVPNs = {"Corp VPN"}; });
    EXPECT_FALSE(popover->isVisible());
}

TEST(MainView, DismissingThePopoverClearsItsFlag) {
    Window w(stopped());
    w.set([](MainInputs& in) { in.parallelVPNs = {"Corp VPN"}; });
    QToolButton* icon = w.view->toolbar()->warningButton();
    VPNPopover* popover = w.view->toolbar()->popover();

    w.click(icon, {14, 14});
    ASSERT_TRUE(popover->isVisible());
    // A press elsewhere closes it.
    w.click(w.child("peakTile"), {2, 2});
    EXPECT_FALSE(popover->isVisible());
    // The popover closes without the view asking for it, so the view has to learn of it. A flag
    // left set would bring the popover back at the next update.
    EXPECT_FALSE(w.view->viewState().showVPNWarning);
    EXPECT_TRUE(w.source.calls().empty());

    // A press on the icon while it is open closes it and does not reopen it
    // (where the platform replays the closing press to the widget under it).
    w.click(icon, {14, 14});
    ASSERT_TRUE(popover->isVisible());
    w.click(icon, {14, 14});
    EXPECT_FALSE(popover->isVisible());
    EXPECT_FALSE(w.view->viewState().showVPNWarning);
}

TEST(MainView, OutsideTextIsPlainText) {
    MainInputs in = runningOn(0, false);
    // Markup in each text that comes from outside: the channel name, the message and the VPN name.
    in.status.channels[1] = "<i>Франкфурт</i> & <b>ко</b>";
    // The long run of letters forces a cut, so the last word cannot appear and an ellipsis must.
    in.status.message = "<b>Ошибка</b> <a href=\"x\">ссылка</a> " + std::string(400, 'y') + " конец";
    in.parallelVPNs = {"<img src=x>VPN"};
    Window w(in);

    auto* message = w.child<QLabel>("helperMessage");
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    // The label holds the text already cut, with the line break put in by the view.
    QStringList lines = message->text().split('\n');
    EXPECT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("<b>Ошибка</b>"));
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    // Measured with the label's own font, since widths from another font would prove nothing about
    // the fit.
    QFontMetrics fm(message->font());
    for (const auto& l : lines) EXPECT_LE(fm.horizontalAdvance(l), MainView::kInner);

    EXPECT_EQ(w.view->rows()[1]->shownName(), "<i>Франкфурт</i> & <b>ко</b>");

    QString tip = w.view->toolbar()->warningButton()->toolTip();
    // Qt guesses whether a tooltip is rich text from its content, so the name must be escaped
    // there. The accessible name is not rendered as markup and keeps the text unescaped.
    EXPECT_FALSE(tip.contains("<img")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("&lt;img src=x&gt;VPN")) << tip.toStdString();
    EXPECT_EQ(w.view->toolbar()->warningButton()->accessibleName().toStdString(), vpnWarning(in.parallelVPNs));
}

TEST(MainView, MessagesOfOneOrTwoLinesStandAsTheyAre) {
    QFont font = QFont();
    // A fixed pixel size makes the widths independent of the default font size. The arguments
    // after the font are the width to fit in and the number of lines.
    font.setPixelSize(10);
    EXPECT_EQ(MainView::cutToLines("одна строка", font, 368, 2), "одна строка");
    EXPECT_EQ(MainView::cutToLines("первая\nвторая", font, 368, 2), "первая\nвторая");
    EXPECT_EQ(MainView::cutToLines("", font, 368, 2), "");
    // Three short lines: what is left goes on the second line.
    EXPECT_EQ(MainView::cutToLines("а\nб\nв", font, 368, 2), "а\nб в");
}

TEST(MainView, AHugeMessageIsCutToTwoLinesWithItsEllipsis) {
    QFont font = QFont();
    font.setPixelSize(10);
    QFontMetrics fm(font);
    // Only 2 * kMaxCharsPerLine characters are laid out for two lines, which keeps megabytes of
    // text cheap. In the third case "а", its break and the spaces fill exactly that many, so the
    // rest starts right behind the limit and must still earn an ellipsis. In the fourth the high
    // surrogate is the last character inside the limit and its low half the first one outside.
    const std::vector<std::pair<const char*, QString>> cases = {
        {"one long word", QString(4 * 1024 * 1024, QChar('x'))},
        {"many short lines", QString("а\n").repeated(1024 * 1024)},
        {"a break just past what is laid out", QString("а\n") + QString(2 * MainView::kMaxCharsPerLine - 2, QChar(' ')) + "\nб"},
        // U+1F600 as a surrogate pair straddling the cut.
        {"a pair cut in two", QString(2 * MainView::kMaxCharsPerLine - 1, QChar('.')) + QString::fromUtf8("\xF0\x9F\x98\x80")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        QStringList lines = MainView::cutToLines(text, font, 368, 2).split('\n');
        EXPECT_LE(lines.size(), 2);
        EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
        for (const auto& l : lines) {
            EXPECT_LE(fm.horizontalAdvance(l), 368);
            // Half a pair would be drawn as a broken character. The empty check comes first
            // because back() needs at least one character.
            EXPECT_FALSE(!l.isEmpty() && l.back().isHighSurrogate());
        }
    }
}

TEST(MainView, EveryControlHasAStableName) {
    MainInputs in = stopped();
    in.parallelVPNs = {"x"};
    Window w(in);
    // Many of these are hidden in this state. Finding them anyway shows that they are created with
    // the window and not when first needed. Rows 0 and 2 are the first and last of the three
    // channels.
    for (const char* name :
         {"mainView", "toolbar", "subscriptionBadge", "vpnWarningButton", "settingsButton", "updateBanner",
          "updateBannerButton", "powerButton", "checkLine", "channelList", "channelRow0", "channelRow2",
          "protectionNotice", "openInternetButton", "latencyTile", "downTile", "upTile", "peakTile", "bypassWarning",
          "helperMessage", "helperUpdateBanner", "helperUpdateButton", "helperCheckBanner", "helperInstallBanner",
          "helperInstallButton"}) {
        // findChild searches descendants only, so the window itself has to be checked directly.
        if (std::string(name) == "mainView")
            EXPECT_EQ(w.view->objectName(), name);
        else
            w.child(name);
    }
    // Menu entries are actions and not widgets, hence the separate lookup.
    for (const char* name : {"launchAtLoginItem", "autoconnectItem", "accountItem", "checkUpdatesItem",
                             "autoUpdateItem", "logsItem", "exportLogsItem", "clearLogsItem"})
        w.item(name);
    EXPECT_EQ(w.view->toolbar()->popover()->objectName(), "vpnWarningPopover");
}

TEST(MainView, TilesShowTheStatus) {
    MainInputs in = runningOn(0);
    in.status.latency_ms = 35;
    // The two rates sit on either side of the 1000 limit, so mixing up the down and up tiles would
    // show. The zero peak gives the dash.
    in.status.down_bps = 1000;
    in.status.up_bps = 999;
    in.status.peak_bps = 0;
    Window w(in);
    auto value = [&](const char* name) { return w.child<Metric>(name)->value().toStdString(); };
    EXPECT_EQ(value("latencyTile"), "35");
    EXPECT_EQ(value("downTile"), "0.00");
    EXPECT_EQ(value("upTile"), "0");
    EXPECT_EQ(value("peakTile"), "—");
    // The widths from the view model have to survive the layout, which could otherwise stretch the
    // tiles.
    EXPECT_EQ(w.child("latencyTile")->width(), 74);
    EXPECT_EQ(w.child("peakTile")->width(), 78);
}

}  // namespace
}  // namespace velor::app
