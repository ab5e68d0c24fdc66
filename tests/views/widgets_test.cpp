// The main window's painted building blocks, offscreen, driven through the
// window's own input path (Qt Test's window events), as the pointer would.
#include <gtest/gtest.h>

#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTest>

#include <functional>
#include <memory>

#include "app/views/channel_row.h"
#include "app/views/look.h"
#include "app/views/check_button_style.h"
#include "app/views/metric.h"
#include "app/views/more_dots.h"
#include "app/views/power_button.h"
#include "tests/views/view_testing.h"

namespace velor::app {
namespace {

using test::Host;
using test::waitFor;

// --- power button ---

struct PowerFixture {
    // The host is declared before the button because the button's initializer needs its widget as
    // parent, and members are built in order of declaration. The parent deletes the button.
    Host host;
    PowerButton* button = new PowerButton(host.widget());
    int clicks = 0;

    PowerFixture() {
        QObject::connect(button, &PowerButton::clicked, [this] { ++clicks; });
        host.show(button);
    }
    // In the button's own coordinates; the host maps them to the window when it sends the event.
    QPoint centre() const { return {PowerButton::kSide / 2, PowerButton::kSide / 2}; }
};

// The points pin the edge between 38.2 and 41 pixels from the centre. The diagonal ones tell a
// circle from a square: (29, 29) is refused although neither coordinate alone is as far out as the
// accepted edge point (0, -38).
TEST(PowerButton, TakesPressesOnlyInsideItsCircle) {
    struct Case {
        const char* where;
        QPoint offset;  // from the centre
        bool clicks;
    };
    const std::vector<Case> cases = {
        {"centre", {0, 0}, true},
        {"inside the ring", {27, 27}, true},  // 38.2 from the centre
        {"on the ring's edge", {0, -38}, true},
        {"just outside the ring", {29, 29}, false},  // 41 from the centre
        {"in the corner", {-48, -48}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // A new fixture for each case, so the count starts at zero and no hover or press carries
        // over.
        PowerFixture f;
        f.host.click(f.button, f.centre() + c.offset);
        EXPECT_EQ(f.clicks, c.clicks ? 1 : 0);
    }
}

TEST(PowerButton, RefusesPressesWhileCheckingOrBusy) {
    struct Case {
        const char* name;
        PowerFlags flags;
        bool clicks;
    };
    // The first flag without the second refuses presses, unless the third is set as well. The
    // fourth refuses them even when the first two are both set.
    const std::vector<Case> cases = {
        {"off", {false, false, false, false}, true},
        {"connected", {true, true, false, false}, true},
        {"checking", {true, false, false, false}, false},
        {"stalled while on", {true, false, true, false}, true},
        {"busy", {true, true, false, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PowerFixture f;
        f.button->setFlags(c.flags);
        f.host.click(f.button, f.centre());
        EXPECT_EQ(f.clicks, c.clicks ? 1 : 0);
        // The tooltip has to follow the flags whether or not the press was taken.
        EXPECT_EQ(f.button->toolTip().toStdString(), c.flags.tooltip());
    }
}

TEST(PowerButton, SpinnerRestartsAtZeroWheneverCheckingStarts) {
    PowerFixture f;
    const PowerFlags checking{true, false, false, false}, connected{true, true, false, false};
    EXPECT_FALSE(f.button->spinning());
    f.button->setFlags(checking);
    EXPECT_TRUE(f.button->spinning());
    EXPECT_EQ(f.button->angle(), 0);
    // The angle must first move well away from zero. Without the wait, the later checks for zero
    // would also pass on a spinner that never turned.
    ASSERT_TRUE(waitFor([&] { return f.button->angle() > 10; }));

    // Busy while checking: still turning.
    f.button->setFlags({true, false, false, true});
    // New flags that still mean checking must not restart the turn, so the angle stays past 10
    // instead of jumping back.
    EXPECT_TRUE(f.button->spinning());
    EXPECT_GT(f.button->angle(), 10);

    f.button->setFlags(connected);
    EXPECT_FALSE(f.button->spinning());
    f.button->setFlags(checking);
    EXPECT_TRUE(f.button->spinning());
    // Read straight after setFlags(), before the event loop can advance the animation, so exactly
    // zero is expected.
    EXPECT_EQ(f.button->angle(), 0);

    // Leaving the screen and coming back starts the turn again.
    ASSERT_TRUE(waitFor([&] { return f.button->angle() > 10; }));
    f.button->hide();
    EXPECT_FALSE(f.button->spinning());
    // No flags are set between hiding and showing; the button has to restart from the state it
    // already holds.
    f.button->show();
    EXPECT_TRUE(f.button->spinning());
    EXPECT_EQ(f.button->angle(), 0);
}

TEST(PowerButton, GrowsUnderThePointerOnlyWhereClicksAreTaken) {
    PowerFixture f;
    // About 63.6 pixels from the centre.
    f.host.move(f.button, f.centre() + QPoint(45, 45));  // the corner, outside the circle
    EXPECT_FALSE(f.button->pointerInside());
    f.host.move(f.button, f.centre());
    EXPECT_TRUE(f.button->pointerInside());
    // pointerInside() tells where the pointer is, while hoverShown() also depends on the flags.
    // Below, the flags change with the pointer at rest and only the second one follows.
    EXPECT_TRUE(f.button->hoverShown());
    // The growth is animated, so its end value is waited for; the comparison is exact because the
    // animation has to finish at 1 and not merely near it.
    ASSERT_TRUE(waitFor([&] { return f.button->hoverAmount() == 1; }));

    // Checking under the pointer: the growth and glow go.
    f.button->setFlags({true, false, false, false});
    EXPECT_FALSE(f.button->hoverShown());
    ASSERT_TRUE(waitFor([&] { return f.button->hoverAmount() == 0; }));
    // A move inside the circle while presses are refused must not start the growth again.
    f.host.move(f.button, f.centre() + QPoint(3, 3));
    EXPECT_EQ(f.button->hoverAmount(), 0);

    // Busy likewise; back to normal once the flags allow it.
    f.button->setFlags({true, true, false, true});
    EXPECT_FALSE(f.button->hoverShown());
    f.button->setFlags({true, true, false, false});
    // The pointer hasn't moved since the flags changed, so the button has to remember that it is
    // inside rather than wait for the next move.
    EXPECT_TRUE(f.button->hoverShown());
    ASSERT_TRUE(waitFor([&] { return f.button->hoverAmount() == 1; }));

    // Level with the centre but 45 pixels to the side, past the edge of the circle.
    f.host.move(f.button, f.centre() + QPoint(45, 0));
    EXPECT_FALSE(f.button->pointerInside());
    ASSERT_TRUE(waitFor([&] { return f.button->hoverAmount() == 0; }));
}

// --- channel rows ---

struct RowFixture {
    // Declared first for the same reason as in PowerFixture: the row is built as a child of its
    // widget. Both actions append to one list, so the tests can check their order as well as their
    // number.
    Host host;
    ChannelRow* row = new ChannelRow(host.widget());
    std::vector<std::string> calls;

    RowFixture() {
        row->setFixedWidth(368);
        row->clickArea()->setActions([this] { calls.push_back("select"); }, [this] { calls.push_back("connect"); });
        host.show(row);
    }
};

TEST(ChannelClickArea, PressesSelectAndTheSecondOfADoubleClickConnects) {
    struct Case {
        const char* name;
        std::function<void(RowFixture&)> gesture;
        std::vector<std::string> calls;
    };
    // Each left press selects, and the second press of a double click connects after its own
    // select. That gives three calls for two presses, and a third press adds just one more select.
    const std::vector<Case> cases = {
        {"click", [](RowFixture& f) { f.host.click(f.row, {20, 10}); }, {"select"}},
        {"double click", [](RowFixture& f) { f.host.doubleClick(f.row, {300, 10}); },
         {"select", "select", "connect"}},
        {"triple click",
         [](RowFixture& f) {
             f.host.doubleClick(f.row, {20, 10});
             f.host.click(f.row, {20, 10});
         },
         {"select", "select", "connect", "select"}},
        {"right button", [](RowFixture& f) { f.host.click(f.row, {20, 10}, Qt::RightButton); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowFixture f;
        c.gesture(f);
        EXPECT_EQ(f.calls, c.calls);
    }
}

// The row's fill at its left edge, half way down.
QRgb fillOf(ChannelRow* row) { return row->grab().toImage().pixel(3, row->height() / 2); }

// Compares the fill in four steps: plain, hovered, picked while hovered, and picked with the
// pointer gone. The last two must be the same colour.
TEST(ChannelRow, ThePickedRowKeepsItsAccentUnderThePointer) {
    RowFixture f;
    f.row->setLook({"a", false, false, false, true});
    QRgb plain = fillOf(f.row);
    f.host.move(f.row, {100, 10});
    ASSERT_TRUE(f.row->hover());
    // The hover colour fades in, so a pixel taken earlier would be some mixture that depends on
    // timing.
    ASSERT_TRUE(waitFor([&] { return f.row->hoverFade() == 1; }));
    QRgb hovered = fillOf(f.row);
    EXPECT_NE(hovered, plain);

    // The pointer stays on the row while the look changes, so the new fill has to win over a hover
    // that is already complete.
    f.row->setLook({"a", false, true, false, true});
    QRgb pickedHovered = fillOf(f.row);
    EXPECT_NE(pickedHovered, hovered);
    // With the row at (10, 10) this is (110, 210) in the window: below the row but still within
    // 480 by 360, so the window receives the move.
    f.host.move(f.row, {100, 200});  // off the row
    ASSERT_FALSE(f.row->hover());
    ASSERT_TRUE(waitFor([&] { return f.row->hoverFade() == 0; }));
    EXPECT_EQ(fillOf(f.row), pickedHovered);
}

TEST(ChannelRow, ALongNameIsCutToTheRow) {
    RowFixture f;
    QString longName = QString("Очень длинное имя канала ").repeated(5);
    f.row->setLook({longName.toStdString(), false, false, false, true});
    // The name is 125 characters long, and the ellipsis shows that it was shortened instead of
    // clipped.
    EXPECT_TRUE(f.row->shownName().endsWith(QChar(0x2026)));
    EXPECT_EQ(f.row->width(), 368);
}

// --- metric tile ---

TEST(Metric, KeepsItsWidthWhateverItsValue) {
    Host host;
    auto* row = new QWidget(host.widget());
    auto* box = new QHBoxLayout(row);
    auto* tile = new Metric("отклик, мс", "35", 74, "подсказка", row);
    box->addWidget(tile);
    // The stretch absorbs the rest of the 368 pixels, so any growth of the tile would come from
    // its value.
    box->addStretch(1);
    row->setFixedWidth(368);
    host.show(row);
    EXPECT_EQ(tile->width(), 74);
    EXPECT_EQ(tile->shownValue(), "35");

    tile->setValue("123456789012345678901234567890");
    // Forces the layout to react to the new value now; otherwise the old width might be read
    // before it had the chance to change.
    row->layout()->activate();
    EXPECT_EQ(tile->width(), 74);
    EXPECT_TRUE(tile->shownValue().endsWith(QChar(0x2026))) << tile->shownValue().toStdString();
    // Measured in the tile's font() and not in valueFont(), against 148 pixels, twice the tile's
    // width.
    EXPECT_LE(QFontMetrics(tile->font()).horizontalAdvance(tile->shownValue()), 74 * 2);
    // Only the drawn text is shortened; value() still returns all 30 digits.
    EXPECT_EQ(tile->value(), "123456789012345678901234567890");
    EXPECT_EQ(tile->toolTip(), "подсказка");
}

TEST(Metric, ValueInAMonospacedFont) {
    Metric tile("пик, Мбит/с", "1", 78, "");
    // Every glyph as wide as any other: Qt's fixedPitch flag is not enough, as
    // it reads some monospaced families (Noto Sans Mono) as proportional.
    const QFontMetrics fm(tile.valueFont());
    // All the runs have four characters, from the narrowest letters to punctuation, so equal
    // advances mean equal glyph widths. A proportional font would already differ between "iiii"
    // and "MMMM".
    for (const char* run : {"iiii", "WWWW", "1111", "0000", ".,:;"})
        EXPECT_EQ(fm.horizontalAdvance(run), fm.horizontalAdvance("MMMM")) << run;
    EXPECT_EQ(tile.valueFont().pixelSize(), 13);
    EXPECT_EQ(tile.titleFont().pixelSize(), 9);
}

// --- three-dot face ---

TEST(MoreDots, TheWholeRectangleTakesThePointer) {
    struct Case {
        QPoint at;
        bool hover;
    };
    // At 22 by 28 the last column is 21 and the last row 27, so the first two points sit one pixel
    // in from opposite corners and x = 30 is past the right edge.
    const std::vector<Case> cases = {{{1, 1}, true}, {{20, 26}, true}, {{11, 14}, true}, {{30, 14}, false}};
    for (const auto& c : cases) {
        Host host;
        auto* dots = new MoreDots(host.widget());
        host.show(dots, QPoint(20, 20));
        EXPECT_EQ(dots->size(), QSize(22, 28));
        host.move(dots, c.at);
        EXPECT_EQ(dots->hover(), c.hover) << c.at.x() << "," << c.at.y();
    }
}

TEST(MoreDots, TheHoverFollowsThePointerAfterTheMenuAndAcrossHiding) {
    Host host;
    auto* dots = new MoreDots(host.widget());
    auto* menu = new QMenu(dots);
    menu->addAction(QStringLiteral("Экспорт…"));
    dots->setPopupMode(QToolButton::InstantPopup);
    dots->setMenu(menu);
    host.show(dots, QPoint(20, 20));
    // Kept in global coordinates because QCursor::setPos() takes those, while the host's helpers
    // take a widget's own.
    const QPoint over = dots->mapToGlobal(QPoint(11, 14));
    const QPoint away = host.widget()->mapToGlobal(QPoint(300, 300));
    // The cursor and the event are set separately: setPos() places the cursor itself, and
    // host.move() delivers the move to the window. Both must agree for the hover to be judged from
    // either.
    QCursor::setPos(over);
    host.move(dots, QPoint(11, 14));
    ASSERT_TRUE(dots->hover());

    struct Case {
        const char* what;
        QPoint closedAt;  // where the pointer is when the menu closes
        bool hover;
    };
    // The order matters: the first case leaves the hover off and the cursor away, so the second
    // has to gain its hover anew.
    const Case cases[] = {{"closed away from the label", away, false}, {"closed over the label", over, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The press opens the menu and returns once it has closed; the
        // button comes up over the open menu, as a click's would.
        QTimer::singleShot(50, menu, [&] {
            EXPECT_TRUE(menu->isVisible());
            QTest::mouseRelease(menu->windowHandle(), Qt::LeftButton, {}, QPoint(menu->width() - 2, menu->height() - 2));
            // The cursor is placed before the menu closes, so that its new position is already in
            // force when the hover is settled.
            QCursor::setPos(c.closedAt);
            menu->close();
        });
        // The menu runs its own event loop inside this call, and the timer armed above fires
        // there. It has to be armed first, since nothing after this line runs until the menu has
        // closed.
        QTest::mousePress(host.widget()->windowHandle(), Qt::LeftButton, {}, host.inWindow(dots, QPoint(11, 14)));
        QTRY_VERIFY(!menu->isVisible());
        QCoreApplication::processEvents();
        EXPECT_EQ(dots->hover(), c.hover);
    }

    // Hidden with the pointer over it, shown again with the pointer away.
    QCursor::setPos(over);
    // Puts the hover back on, whichever case ran last, so that hiding starts from a known state.
    host.move(dots, QPoint(11, 14));
    ASSERT_TRUE(dots->hover());
    host.widget()->hide();
    // The cursor moves while the window is hidden, so no move over the button tells it that the
    // pointer has left.
    QCursor::setPos(away);
    host.widget()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.widget()));
    EXPECT_FALSE(dots->hover());
    // Gives a late event or a leftover fade 200 ms to bring the hover back; it must still be at
    // zero.
    QTest::qWait(200);
    EXPECT_EQ(dots->hoverFade(), 0.0);
}

// --- check-button style ---

TEST(CheckButtonStyle, FaceSizeAndPressedFill) {
    // Declared before the host so that it is destroyed after it: setStyle() doesn't take
    // ownership, and the button must not outlive its style.
    CheckButtonStyle style;
    Host host;
    auto* button = new QPushButton("Проверить", host.widget());
    button->setStyle(&style);
    host.show(button);
    QFontMetrics fm(look::systemFont(CheckButtonStyle::kLabelPx));
    // The width follows the label, its advance plus 36 pixels in all, while the height is a fixed
    // 34.
    EXPECT_EQ(button->sizeHint(), QSize(fm.horizontalAdvance("Проверить") + 36, 34));

    // Samples near the left edge at half height, where the fill isn't covered by the label.
    auto fill = [&] { return QColor(button->grab().toImage().pixel(4, button->height() / 2)); };
    QColor released = fill();
    button->setDown(true);
    QColor pressed = fill();
    // The pressed state is cleared first, so that the last sample shows the disabled face alone.
    button->setDown(false);
    button->setEnabled(false);
    QColor disabled = fill();
    // Primary ink over the background: pressed is the stronger fill, disabled the fainter face.
    const int ground = host.widget()->palette().color(QPalette::Window).lightness();
    // The absolute difference makes the order hold for light and dark palettes alike: over a
    // ground of 240, fills of 200 and 220 are 40 and 20 away, and over 30, fills of 70 and 50 give
    // the same.
    auto distance = [&](const QColor& c) { return std::abs(c.lightness() - ground); };
    EXPECT_GT(distance(pressed), distance(released));
    EXPECT_LT(distance(disabled), distance(released));
}

}  // namespace
}  // namespace velor::app
