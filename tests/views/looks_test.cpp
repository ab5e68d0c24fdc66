// How the views look where a person would trip over them: texts that fit,
// the popover inside its window, menu marks only for what is on, symbols and
// the status glyph drawn whole, and one palette across the account window.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QToolButton>

#include <functional>

#include "app/glyph.h"
#include "app/snapshots/fixed_source.h"
#include "app/status_item.h"
#include "app/status_menu.h"
#include "app/views/account/account_access_view.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/main_view.h"
#include "app/views/symbols.h"
#include "app/views/toolbar.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"
#include "tests/support/paths.h"
#include "tests/views/inputs.h"
#include "tests/views/view_testing.h"

namespace velor::app {
namespace {

using testing_inputs::stopped;

// The source is declared before the view because members are built in this order and destroyed in
// reverse: the view is made from the source and has to go first.
struct ShownMain {
    FixedSource source;
    MainView view;
    explicit ShownMain(MainInputs in, QPoint at = QPoint(0, 0)) : source(std::move(in)), view(source) {
        view.move(at);
        view.show();
        // An EXPECT, since gtest's ASSERT macros return from the function and can't be used in a
        // constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

TEST(Looks, HelperBannerTextsFitBesideTheirButtons) {
    struct Case {
        const char* text;
        const char* button;  // nullptr: the banner has none
        // Changes the inputs of stopped() just enough to bring up this banner.
        std::function<void(MainInputs&)> edit;
    } cases[] = {
        {"helperInstallText", "helperInstallButton", [](MainInputs& in) { in.status.helper = false; }},
        {"helperUpdateText", "helperUpdateButton", [](MainInputs& in) { in.status.helper_outdated = true; }},
        {"helperCheckText", nullptr,
         [](MainInputs& in) {
             // The helper is missing here as in the first case; helperChecking alone makes the
             // difference between the two texts.
             in.status.helper = false;
             in.helperChecking = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MainInputs in = stopped();
        c.edit(in);
        ShownMain w(in);
        auto* l = w.view.findChild<QLabel*>(QString::fromLatin1(c.text));
        ASSERT_TRUE(l && l->isVisible());
        // All of the text within the label's own rectangle, wrapped if it wraps.
        const QRect room = l->contentsRect();
        // The text is measured the way the label lays it out. A wrapped text that is too long
        // grows in height and a single line grows in width, so the two checks below catch either.
        const int flags = l->wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine;
        const QRect needed = QFontMetrics(l->font()).boundingRect(room, flags, l->text());
        EXPECT_LE(needed.width(), room.width());
        EXPECT_LE(needed.height(), room.height());
        // And the label within the view, clear of its button.
        const QRect at(l->mapTo(&w.view, QPoint(0, 0)), l->size());
        EXPECT_LE(at.right(), MainView::kWidth - MainView::kPadding);
        if (c.button) {
            auto* b = w.view.findChild<QPushButton*>(QString::fromLatin1(c.button));
            ASSERT_TRUE(b);
            // Both edges are in the view's coordinates. The label has to end left of the button's
            // first column.
            EXPECT_LT(at.right(), b->mapTo(&w.view, QPoint(0, 0)).x());
        }
    }
}

TEST(Looks, ThePopoverStaysInsideItsWindowWithRoundCorners) {
    MainInputs in = stopped();
    // Other VPNs are what the warning is about; the popover is opened from its button below.
    in.parallelVPNs = {"Corp VPN", "Home"};
    // Away from the screen's edge, so that only the window can hold it in.
    ShownMain w(in, QPoint(300, 100));
    w.view.toolbar()->warningButton()->click();
    VPNPopover* popover = w.view.toolbar()->popover();
    ASSERT_TRUE(popover->isVisible());
    // The popover is a window of its own, so its geometry is in screen coordinates and the view's
    // rectangle has to be mapped to them as well.
    const QRect window(w.view.mapToGlobal(QPoint(0, 0)), w.view.size());
    EXPECT_TRUE(window.contains(popover->geometry())) << popover->geometry().x() << " in " << window.x();
    // The arrow still points at the icon.
    QToolButton* icon = w.view.toolbar()->warningButton();
    const int iconMiddle = icon->mapToGlobal(QPoint(icon->width() / 2, 0)).x();
    EXPECT_GT(iconMiddle, popover->geometry().left());
    EXPECT_LT(iconMiddle, popover->geometry().right());
    // The body's corners are round: nothing is drawn in the very corners.
    QImage img = popover->grab().toImage();
    // The grabbed picture is in device pixels, so lengths in points are multiplied by this ratio.
    const qreal dpr = img.devicePixelRatio();
    // The strip above the body belongs to the arrow and is empty at its sides anyway. The upper
    // corners are therefore sampled one point below it, where a square body would show.
    const int top = static_cast<int>((VPNPopover::kArrow + 1) * dpr);
    for (QPoint corner : {QPoint(0, top), QPoint(img.width() - 1, top), QPoint(0, img.height() - 1),
                          QPoint(img.width() - 1, img.height() - 1)})
        EXPECT_EQ(qAlpha(img.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // While the middle of the body is.
    EXPECT_EQ(qAlpha(img.pixel(img.width() / 2, img.height() / 2)), 255);
    popover->hide();
}

// Whether anything but the item's background is drawn in its check column.
bool markedInMenu(QMenu& menu, QAction* a) {
    const QImage img = menu.grab().toImage();
    const qreal dpr = img.devicePixelRatio();
    const QRect item = menu.actionGeometry(a);
    // The strip at the left of the item where a mark would be drawn. It stays 2 points clear of
    // the item's edges, so that a border isn't taken for a mark.
    const QRect column(item.left() + 2, item.top() + 2, 22, item.height() - 4);
    // The strip's first pixel stands for the background, and any pixel of another colour counts as
    // a mark. This relies on the item being filled with one plain colour.
    const QRgb background = img.pixel(QPoint(column.left(), column.top()) * dpr);
    // QRect's bottom() is the last row inside, hence the + 1. With an item at 0 that is 22 high
    // and a ratio of 2, the strip covers points 2 to 19 and the loop runs over pixels 4 to 39.
    for (int y = static_cast<int>(column.top() * dpr); y < static_cast<int>((column.bottom() + 1) * dpr); ++y)
        for (int x = static_cast<int>(column.left() * dpr); x < static_cast<int>((column.right() + 1) * dpr); ++x)
            if (img.pixel(x, y) != background) return true;
    return false;
}

TEST(Looks, AMenuMarksOnlyTheItemsThatAreOn) {
    // The status menu's channels: the running one is on, the others off.
    Status s({"Амстердам", "Франкфурт", "Хельсинки"}, true);
    s.running = true;
    s.active = 1;
    s.allow_server_selection = true;
    QMenu status;
    // Choosing a row does nothing here; only the drawing matters.
    fillStatusMenu(status, statusMenu(s, {}), [](const MenuRow&) {});
    status.popup(QPoint(40, 40));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&status));
    int seen = 0;
    for (QAction* a : status.actions()) {
        // Rows that can't be checked have no state to compare with.
        if (!a->isCheckable()) continue;
        ++seen;
        EXPECT_EQ(markedInMenu(status, a), a->isChecked()) << a->text().toStdString();
    }
    // One for each channel; without this count the loop would also pass on a menu with no
    // checkable rows.
    EXPECT_EQ(seen, 3);
    status.hide();

    // The settings menu's toggles: two on, one off.
    MainInputs in = stopped();
    in.launchAtLogin = true;
    in.status.autoconnect = true;
    in.autoUpdate = false;
    ShownMain w(in);
    QMenu* settings = w.view.toolbar()->settingsMenu();
    settings->popup(QPoint(40, 40));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    for (const char* name : {"launchAtLoginItem", "autoconnectItem", "autoUpdateItem"}) {
        auto* a = settings->findChild<QAction*>(QString::fromLatin1(name));
        ASSERT_TRUE(a) << name;
        // Compares the drawing with the action's own state, so a missing mark fails as well as one
        // too many.
        EXPECT_EQ(markedInMenu(*settings, a), a->isChecked()) << name;
    }
    settings->hide();
}

TEST(Looks, EverySymbolLaysATranslucentInkOnceWhereItsLinesMeet) {
    // The list is written by hand, so a new symbol has to be added here to be tested.
    const Symbol all[] = {Symbol::power,      Symbol::network, Symbol::document,
                          Symbol::share,      Symbol::trash,   Symbol::xmark,
                          Symbol::chevronLeft, Symbol::arrowClockwise, Symbol::calendar,
                          Symbol::plus,       Symbol::bubbleLeft, Symbol::envelope,
                          Symbol::ellipsis,   Symbol::circle,  Symbol::largecircleFillCircle,
                          Symbol::ipad,       Symbol::iphone,  Symbol::laptopcomputer};
    // Half transparent, so that overlapping strokes show. One layer gives an alpha of 128, while a
    // second on top of it gives about 128 + 128 * 127 / 255 = 192.
    const QColor half(0, 0, 0, 128);
    for (Symbol s : all) {
        QImage img(96, 96, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        drawSymbol(p, s, QRectF(0, 0, 96, 96), half, 8);
        p.end();
        // The highest alpha in the picture tells whether some pixel was painted twice.
        int most = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) most = std::max(most, qAlpha(img.pixel(x, y)));
        // Below 128, as smoothed edges may leave a thin line a little lighter than the full ink.
        EXPECT_GT(most, 100) << symbolName(s);  // drawn at all
        // One above the ink's own alpha leaves room for rounding, and is still far from the 192 of
        // a second layer.
        EXPECT_LE(most, 129) << symbolName(s);
    }
}

TEST(Looks, TheStatusGlyphIsDrawnWholeInsideItsCrop) {
    auto glyph = loadGlyph(test::sourceDir() + "/app/bundle/menubar.svg", Qt::black, 16, 1.0);
    ASSERT_TRUE(glyph);
    const QImage& g = *glyph;
    // No ink on the outermost rows and columns: nothing of the drawing is cut off.
    int edge = 0;
    // The first and last pixel of each column; the next loop does the same for the rows, so the
    // corners are looked at twice.
    for (int x = 0; x < g.width(); ++x) edge = std::max({edge, qAlpha(g.pixel(x, 0)), qAlpha(g.pixel(x, g.height() - 1))});
    for (int y = 0; y < g.height(); ++y) edge = std::max({edge, qAlpha(g.pixel(0, y)), qAlpha(g.pixel(g.width() - 1, y))});
    EXPECT_EQ(edge, 0);
    // While the mark fills most of its height.
    int top = g.height(), bottom = -1;
    for (int y = 0; y < g.height(); ++y)
        for (int x = 0; x < g.width(); ++x)
            if (qAlpha(g.pixel(x, y)) > 0) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // Integer arithmetic: for a height of 16 the mark has to span at least 128 / 10 = 12 rows.
    EXPECT_GE(bottom - top + 1, g.height() * 8 / 10);
}

TEST(Looks, PageScrollBarsHaveNoArrowButtons) {
    QScrollArea area;
    area.setPalette(darkPalette());
    auto* tall = new QWidget;
    // Much taller than the area's 300, so that a vertical bar is needed at all.
    tall->setFixedSize(200, 2000);
    area.setWidget(tall);
    area.resize(240, 300);
    pageScrollBars(&area);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    QScrollBar* bar = area.verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    // The bar's own initStyleOption() is protected, so the option is filled by hand with the
    // values the style needs for its layout.
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.orientation = Qt::Vertical;
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.pageStep = bar->pageStep();
    opt.sliderPosition = bar->sliderPosition();
    opt.subControls = QStyle::SC_All;
    // An empty rectangle means that the style gives the arrow no room, so there is nothing to draw
    // or to click.
    for (auto arrow : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine})
        EXPECT_TRUE(bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, arrow, bar).isEmpty()) << arrow;
    EXPECT_LE(bar->width(), 12);
}

TEST(Looks, BorderedButtonsLeaveRoomBesideTheirTitles) {
    for (auto size : {BorderedButton::Size::regular, BorderedButton::Size::large}) {
        BorderedButton b(QString::fromUtf8("Скачать Велор"), size);
        // Measured with the button's own font, which may differ between the two sizes.
        const int title = QFontMetrics(b.font()).horizontalAdvance(b.text());
        const int pad = size == BorderedButton::Size::large ? BorderedButton::kLargePad : BorderedButton::kPad;
        // The padding has to fit on both sides of the title. The size hint is enough for this, so
        // the button is never shown.
        EXPECT_GE(b.sizeHint().width() - title, 2 * pad);
        EXPECT_GE(b.sizeHint().height(), QFontMetrics(b.font()).height() + 8);
    }
}

TEST(Looks, TheWholeAccountWindowIsDark) {
    // The import page and the window that alerts open over.
    QWidget* root = new QWidget;
    std::unique_ptr<QWidget> window(makeCabinetWindow(root));
    // Reads the window's own palette, which Qt passes on to child widgets that set none
    // themselves.
    EXPECT_TRUE(isDark(window->palette()));
}

}  // namespace
}  // namespace velor::app
