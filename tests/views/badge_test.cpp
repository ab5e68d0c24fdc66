// The subscription badge as painted button: its text moves on with the
// 60-second tick on a manual clock, its colours follow the tone and the
// pointer, and it reads out what it shows.
#include <gtest/gtest.h>

#include <QTest>

#include "app/views/subscription_badge_button.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"
#include "common/clock.h"
#include "tests/views/view_testing.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;
// The badge takes its end as whole seconds since the epoch, so the tests write lengths of time as
// multiples of this.
constexpr int64_t kDay = 86400;

class Badge : public ::testing::Test {
protected:
    // Reduced motion is on by default here, so hover colours can be checked without waiting for an
    // animation. The one test that wants the animation turns reduceMotion off itself.
    Badge() { app::viewSettings() = {true, true}; }
    // The settings are shared state that outlives the fixture, so they go back to their defaults
    // or the next test would inherit them.
    ~Badge() override { app::viewSettings() = {}; }
    // The clock must be declared before the ScopedClock that refers to it: members are destroyed
    // in reverse order, so the scope ends while the clock still exists.
    ManualClock clock{SysTime(std::chrono::seconds(1'800'000'000))};
    ScopedClock use{clock};
    // The starting moment, fixed: it does not follow clock.advance().
    int64_t now() const { return 1'800'000'000; }
};

TEST_F(Badge, TheTextMovesOnAtTheFirstTickPastABoundary) {
    int clicks = 0;
    app::SubscriptionBadgeButton b(true, true, now() + 30 * kDay, [&] { ++clicks; });
    EXPECT_EQ(b.text().toStdString(), "1 мес.");
    // Past the boundary, the text waits for the tick.
    clock.advance(std::chrono::seconds(kDay) + 1s);
    EXPECT_EQ(b.text().toStdString(), "1 мес.");
    // The tick is called by hand instead of waiting for a timer.
    b.tick();
    // 30 days less 86,401 seconds leaves 2,505,599 seconds, one short of 29 days, so a day that
    // has begun counts as a whole one.
    EXPECT_EQ(b.text().toStdString(), "29 дней");
    EXPECT_EQ(b.accessibleDescription().toStdString(), "29 дней");
    EXPECT_EQ(b.accessibleName().toStdString(), "Открыть личный кабинет");
    b.click();
    EXPECT_EQ(clicks, 1);

    b.setAccount(false, false, std::nullopt);
    EXPECT_EQ(b.text().toStdString(), "Войти");
    EXPECT_EQ(b.accessibleName().toStdString(), "Войти в Велор");
    EXPECT_EQ(b.symbol(), "calendar");
}

TEST_F(Badge, ColoursAndSize) {
    struct Case {
        std::optional<int64_t> end;
        bool active;
        QColor colour;
    };
    // Built ahead of the table because its last row takes the expected colour from this badge's
    // palette.
    app::SubscriptionBadgeButton muted(true, true, std::nullopt, {});
    // The tone goes by the time left: 100 days, 5 days and 1 day differ, and an end of 0 and a
    // missing end each have a colour of their own.
    const Case cases[] = {
        {now() + 100 * kDay, true, QColor::fromRgbF(0.2f, 0.72f, 0.36f)},
        {now() + 5 * kDay, true, QColor::fromRgbF(0.95f, 0.68f, 0.38f)},
        {now() + kDay, true, QColor::fromRgbF(0.98f, 0.48f, 0.48f)},
        {0, true, QColor::fromRgbF(0.94f, 0.76f, 0.34f)},
        {std::nullopt, true, app::VelorStyle::muted().in(muted.palette())},
    };
    for (const auto& c : cases) {
        app::SubscriptionBadgeButton b(true, c.active, c.end, {});
        EXPECT_EQ(b.toneColour(), c.colour) << b.text().toStdString();
        EXPECT_EQ(b.sizeHint().height(), 28);
        // The whole title fits: padding, symbol, gap, title, padding.
        EXPECT_GE(b.sizeHint().width(), QFontMetrics(b.font()).horizontalAdvance(b.text()) + 2 * 9 + 12);
    }
    EXPECT_EQ(muted.font().pixelSize(), 12);
    EXPECT_EQ(muted.font().weight(), QFont::Medium);
}

TEST_F(Badge, HoverBrightensAndLeavesWhenHidden) {
    Host host;
    auto* b = new app::SubscriptionBadgeButton(true, true, now() + 40 * kDay, {}, host.widget());
    b->resize(b->sizeHint());
    host.show(b, {20, 20});
    // The pointer is parked off the badge first, so the resting values do not depend on where it
    // was before.
    host.move(host.widget(), {300, 300});
    EXPECT_FALSE(b->hovered());
    EXPECT_DOUBLE_EQ(b->fillOpacity(), 0.1);
    EXPECT_DOUBLE_EQ(b->borderOpacity(), 0.4);
    // Repeated so that a hover state left over from one round would show in the next.
    for (int round = 0; round < 3; ++round) {
        host.move(b, {10, 10});
        ASSERT_TRUE(waitFor([&] { return b->hovered(); }));
        // Reduced motion: at once.
        EXPECT_DOUBLE_EQ(b->fillOpacity(), 0.2);
        EXPECT_DOUBLE_EQ(b->borderOpacity(), 0.8);
        host.move(host.widget(), {300, 300});
        ASSERT_TRUE(waitFor([&] { return !b->hovered(); }));
        EXPECT_DOUBLE_EQ(b->fillOpacity(), 0.1);
    }
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    host.move(b, {10, 10});
    ASSERT_TRUE(waitFor([&] { return b->hovered(); }));
    // The pointer is still over the badge and nothing is pumped afterwards, so hiding must itself
    // clear the hover.
    b->hide();
    EXPECT_FALSE(b->hovered());
    EXPECT_DOUBLE_EQ(b->fillOpacity(), 0.1);
}

TEST_F(Badge, HoverAnimatesWithoutReducedMotion) {
    app::viewSettings().reduceMotion = false;
    Host host;
    auto* b = new app::SubscriptionBadgeButton(false, false, std::nullopt, {}, host.widget());
    b->resize(b->sizeHint());
    host.show(b, {20, 20});
    host.move(host.widget(), {300, 300});
    host.move(b, {10, 10});
    ASSERT_TRUE(waitFor([&] { return b->hovered(); }));
    // The animation approaches 0.2 in steps, so the test waits for a value just below it.
    ASSERT_TRUE(waitFor([&] { return b->fillOpacity() > 0.199; }));
}

}  // namespace
}  // namespace velor::test
