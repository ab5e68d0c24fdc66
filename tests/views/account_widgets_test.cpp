// The shared widgets of the account window: the style's members, running
// text with its spacing and clamp, the symbols by name, the small spinner.
#include <gtest/gtest.h>

#include "app/views/symbols.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"
#include "tests/views/view_testing.h"

namespace velor::test {
namespace {

TEST(AccountStyle, MembersAreMadeOnceAndColoursFollowThePalette) {
    // Comparing addresses shows that both calls return a reference to the same object, not a font
    // built anew for each caller.
    EXPECT_EQ(&app::VelorStyle::title(), &app::VelorStyle::title());
    EXPECT_EQ(app::VelorStyle::title().pixelSize(), 21);
    EXPECT_EQ(app::VelorStyle::title().weight(), QFont::DemiBold);
    EXPECT_EQ(app::VelorStyle::body().pixelSize(), 16);
    EXPECT_EQ(app::VelorStyle::caption().pixelSize(), 14);
    // One value, resolved against whichever palette it is painted on.
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xec, 0xec, 0xec));
    light.setColor(QPalette::WindowText, Qt::black);
    const QPalette dark = app::darkPalette();
    const app::PaletteColour& bg = app::VelorStyle::background();
    // The same object resolves differently by palette: the dark one gives 0x32 grey, while the
    // light one gives back the Window colour set above.
    EXPECT_EQ(bg.in(dark), QColor(0x32, 0x32, 0x32));
    EXPECT_EQ(bg.in(light), QColor(0xec, 0xec, 0xec));
    // The tolerance leaves room for alpha stored in whole steps: 0.55 kept in 8 bits is 140/255,
    // about 0.549.
    EXPECT_NEAR(app::VelorStyle::muted().in(dark).alphaF(), 0.55, 0.01);
    EXPECT_NEAR(app::VelorStyle::muted().in(light).alphaF(), 0.5, 0.01);
    EXPECT_EQ(app::VelorStyle::accent().in(dark), QColor(0x0a, 0x84, 0xff));
}

TEST(AccountWidgets, ParagraphWrapsSpacesAndClamps) {
    const QString text = QString::fromUtf8("Первая строка текста, которая длиннее ширины <b>столбца</b> и переносится "
                                           "на несколько строк без обрезки.");
    app::Paragraph p(text);
    p.setFont(app::VelorStyle::body());
    QStringList lines = p.lines(160);
    ASSERT_GE(lines.size(), 3);
    // Spaces are removed from both sides because a wrapped line may lose the space it broke at.
    // Everything else must come back in order, including the literal <b> tags.
    EXPECT_EQ(lines.join(QString()).remove(' '), QString(text).remove(' '));  // verbatim, markup too
    const int lineHeight = QFontMetrics(p.font()).height();
    // Spacing goes between lines only, so n lines have n - 1 gaps of the default 5. Three lines of
    // height 20 would need 3 * 20 + 2 * 5 = 70.
    EXPECT_NEAR(p.heightForWidth(160), lines.size() * lineHeight + (lines.size() - 1) * 5, 2);
    p.setSpacing(0);
    EXPECT_NEAR(p.heightForWidth(160), lines.size() * lineHeight, 2);

    p.setMaximumLines(2);
    QStringList clamped = p.lines(160);
    ASSERT_EQ(clamped.size(), 2);
    EXPECT_TRUE(clamped[1].endsWith(QChar(0x2026))) << clamped[1].toStdString();
    // The clamp may change only the last line it keeps. The lines taken before the clamp still
    // serve as the reference, since spacing affects height and not where the text breaks.
    EXPECT_EQ(clamped[0], lines[0]);
    // A short text is not cut.
    p.setText(QStringLiteral("коротко"));
    EXPECT_EQ(p.lines(160), QStringList{QStringLiteral("коротко")});
}

TEST(AccountWidgets, AHugeTextIsLaidOutOnlyInPart) {
    // The text has no spaces, so it can only be broken inside the word.
    app::Paragraph p(QString(1'000'000, QChar('x')));
    p.setFont(app::VelorStyle::body());
    QStringList lines = p.lines(400);
    int shown = 0;
    for (const auto& l : lines) shown += static_cast<int>(l.size());
    // The bound allows 4000 characters of the text plus one for the ellipsis.
    EXPECT_LE(shown, 4001);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    EXPECT_EQ(p.text().size(), 1'000'000);  // the text itself is kept
}

TEST(AccountWidgets, SymbolsByName) {
    const std::pair<app::Symbol, const char*> names[] = {
        {app::Symbol::xmark, "xmark"},
        {app::Symbol::chevronLeft, "chevron.left"},
        {app::Symbol::arrowClockwise, "arrow.clockwise"},
        {app::Symbol::calendar, "calendar"},
        {app::Symbol::largecircleFillCircle, "largecircle.fill.circle"},
        {app::Symbol::laptopcomputer, "laptopcomputer"},
        {app::Symbol::trash, "trash"},
        {app::Symbol::plus, "plus"},
        {app::Symbol::bubbleLeft, "bubble.left"},
        {app::Symbol::envelope, "envelope"},
        {app::Symbol::ellipsis, "ellipsis"},
        {app::Symbol::circle, "circle"},
        {app::Symbol::ipad, "ipad"},
        {app::Symbol::iphone, "iphone"},
    };
    for (const auto& [s, name] : names) {
        app::SymbolView v(s, 16);
        EXPECT_EQ(v.symbol().toStdString(), name);
        EXPECT_EQ(v.property("symbol").toString().toStdString(), name);
        // Each draws something.
        QImage img = v.grab().toImage();
        bool inked = false;
        // Both loop conditions test the flag, so the scan ends at the first pixel that is not
        // fully transparent.
        for (int y = 0; y < img.height() && !inked; ++y)
            for (int x = 0; x < img.width() && !inked; ++x) inked = qAlpha(img.pixel(x, y)) > 0;
        EXPECT_TRUE(inked) << name;
    }
}

// A disabled button's symbol dims with its text instead of the style's light grey.
TEST(AccountWidgets, ADisabledSymbolIsTheColourDimmed) {
    // Blue exceeds red here by 255 - 10 = 245, well over the margin of 100 checked at the end,
    // while a grey has a difference of 0 and would fail.
    const QColor blue(0x0A, 0x84, 0xFF);
    QIcon icon = app::symbolIcon(app::Symbol::plus, blue, 16);
    // Smoothed edges are partly transparent, so the most opaque pixel stands for the symbol's real
    // colour. An empty image yields alpha 0, which fails the checks below.
    auto strongest = [](const QImage& img) {
        QColor best(0, 0, 0, 0);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                QColor c = img.pixelColor(x, y);
                if (c.alpha() > best.alpha()) best = c;
            }
        return best;
    };
    QColor normal = strongest(icon.pixmap(16, QIcon::Normal).toImage());
    QColor disabled = strongest(icon.pixmap(16, QIcon::Disabled).toImage());
    EXPECT_GT(normal.alpha(), 200);
    // The limit is relative to the normal icon: at alpha 255 the disabled one must stay below 153.
    // The next check rules out a symbol that vanished, which this one would accept.
    EXPECT_LT(disabled.alpha(), normal.alpha() * 0.6);
    EXPECT_GT(disabled.alpha(), 0);
    // Still the same hue, not a grey.
    EXPECT_GT(disabled.blue(), disabled.red() + 100);
}

TEST(AccountWidgets, TheSpinnerTurnsUnlessMotionIsReduced) {
    for (bool reduce : {false, true}) {
        // The settings object is shared, so it is set before the spinner is made and shown, and
        // put back to defaults after the loop to keep later tests unaffected.
        app::viewSettings().reduceMotion = reduce;
        Host host;
        auto* s = new app::SmallSpinner(host.widget());
        host.show(s);
        EXPECT_EQ(s->turning(), !reduce);
        // Hiding matters in the first pass, where the spinner was turning; with reduced motion it
        // was already still.
        s->hide();
        EXPECT_FALSE(s->turning());
    }
    app::viewSettings() = {};
}

}  // namespace
}  // namespace velor::test
