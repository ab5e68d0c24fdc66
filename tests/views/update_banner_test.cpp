// The update banner over the states it is given: what it shows, when its
// button takes clicks, its tint, and the notice cut after two lines.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>

#include "app/views/update_banner.h"
#include "app/views/widgets.h"
#include "tests/views/view_testing.h"

namespace velor::test {
namespace {

using app::ClientUpdateState;
using app::UpdateBanner;

// The baseline is an update that can be installed: the service is configured, and neither
// required, paused nor a notice is set. Each case then changes just what it is about.
ClientUpdateState offered() {
    ClientUpdateState s;
    s.configured = true;
    s.target_build = 130;
    s.version = "1.4.0";
    return s;
}

// A banner in a shown window of fixed width, with a count of the button's callbacks. The callback
// holds this, so the struct has to stay where it was built. The host's widget is the banner's
// parent and deletes it.
struct Banner {
    Banner() {
        auto* box = new QVBoxLayout(host.widget());
        // The side margins leave the banner 360 of the 380 pixels, which is the width the notice
        // is wrapped to, less the banner's own insets.
        box->setContentsMargins(10, 0, 10, 0);
        banner = new UpdateBanner([this] { ++checks; }, host.widget());
        box->addWidget(banner);
        // The stretch takes the spare height, so the banner isn't pulled taller than it asks to
        // be.
        box->addStretch(1);
        host.widget()->setFixedWidth(380);
        host.widget()->show();
        // EXPECT rather than ASSERT, because a constructor can't use gtest's fatal assertions.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.widget()));
    }
    template <class T = QWidget>
    T* child(const char* name) const {
        // Finds a descendant at any depth by object name and type, and gives null when either
        // differs. The object names in the banner are therefore part of what these tests rely on.
        return banner->findChild<T*>(QString::fromLatin1(name));
    }

    Host host;
    UpdateBanner* banner;
    int checks = 0;
};

TEST(UpdateBanner, ShowsTheStateItIsGiven) {
    struct Case {
        const char* what;
        // The two flags arrive as true and false, an available update that isn't being installed,
        // so a setup that leaves them alone keeps that.
        std::function<void(ClientUpdateState&, bool& available, bool& installing)> setup;
        bool visible;
        const char* title;
        bool enabled;
        bool pausedLine;
        const char* notice;  // shown; nullptr: no notice row
        const char* tint;
    } cases[] = {
        {"not available", [](ClientUpdateState&, bool& a, bool&) { a = false; }, false, nullptr, false, false, nullptr,
         nullptr},
        {"optional", [](ClientUpdateState&, bool&, bool&) {}, true, "Доступно обновление", true, false, nullptr, "accent"},
        {"required", [](ClientUpdateState& s, bool&, bool&) { s.required = true; }, true, "Требуется обновление", true,
         false, nullptr, "orange"},
        {"with a notice", [](ClientUpdateState& s, bool&, bool&) { s.notice = "Исправлен <b>сон</b>"; }, true,
         "Доступно обновление", true, false, "Исправлен <b>сон</b>", "accent"},
        {"paused", [](ClientUpdateState& s, bool&, bool&) { s.paused = true; s.notice = "скрыта"; }, true,
         "Доступно обновление", false, true, nullptr, "accent"},
        {"required and paused", [](ClientUpdateState& s, bool&, bool&) { s.required = true; s.paused = true; }, true,
         "Требуется обновление", false, true, nullptr, "orange"},
        {"service not ready", [](ClientUpdateState& s, bool&, bool&) { s.configured = false; }, true,
         "Доступно обновление", false, false, nullptr, "accent"},
        {"installing", [](ClientUpdateState&, bool&, bool& i) { i = true; }, true, "Доступно обновление", false, false,
         nullptr, "accent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Banner b;
        ClientUpdateState s = offered();
        bool available = true, installing = false;
        c.setup(s, available, installing);
        b.banner->setUpdate(s, available, installing);
        EXPECT_EQ(b.banner->isVisible(), c.visible);
        // A hidden banner is checked no further, so the null title and tint of that case are never
        // read.
        if (!c.visible) continue;
        EXPECT_EQ(b.child<QLabel>("updateBannerTitle")->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(b.child<QLabel>("updateBannerTitle")->textFormat(), Qt::PlainText);
        EXPECT_EQ(b.child<QLabel>("updateBannerVersion")->text(), QStringLiteral("Версия 1.4.0"));
        auto* button = b.child<QAbstractButton>("updateBannerButton");
        EXPECT_EQ(button->text(), QStringLiteral("Обновить"));
        EXPECT_EQ(button->isEnabled(), c.enabled);
        // isVisible() is true only when every ancestor is visible too, which is why the fixture
        // shows its window before any state is set.
        EXPECT_EQ(b.child("updateBannerPaused")->isVisible(), c.pausedLine);
        if (c.pausedLine) {
            EXPECT_EQ(b.child<QLabel>("updateBannerPaused")->text(),
                      QStringLiteral("Выпуск приостановлен. Приложение проверит его снова."));
        }
        auto* notice = b.child<app::Paragraph>("updateBannerNotice");
        // The paused case sets a notice and still expects none: the pause line takes its place.
        EXPECT_EQ(notice->isVisible(), c.notice != nullptr);
        if (c.notice) {
            EXPECT_EQ(notice->text(), QString::fromUtf8(c.notice));
        }
        EXPECT_EQ(b.banner->property("tint").toString(), QString::fromLatin1(c.tint));
        EXPECT_EQ(b.banner->accessibleName(), QString::fromUtf8(c.title));

        // click() does nothing on a disabled button, so the count shows both that the callback is
        // connected and that a disabled button holds it back.
        button->click();
        EXPECT_EQ(b.checks, c.enabled ? 1 : 0);
    }
}

TEST(UpdateBanner, HiddenItTakesNoSpace) {
    Banner b;
    // A change inside the banner reaches the outer layout through a posted event. activate()
    // recomputes at once, so the hint read next isn't a stale one.
    b.host.widget()->layout()->activate();
    const int without = b.host.widget()->layout()->sizeHint().height();
    b.banner->setUpdate(offered(), true, false);
    b.host.widget()->layout()->activate();
    const int with = b.host.widget()->layout()->sizeHint().height();
    EXPECT_GT(with, without);
    b.banner->setUpdate(offered(), false, false);
    b.host.widget()->layout()->activate();
    // Equal to the height measured before any update was set, so a banner that was shown and then
    // hidden leaves neither a gap nor spacing behind.
    EXPECT_EQ(b.host.widget()->layout()->sizeHint().height(), without);
}

TEST(UpdateBanner, ALongNoticeIsCutAfterTwoLinesAndAnEmptyOneLeavesTwoRows) {
    Banner b;
    ClientUpdateState s = offered();
    b.banner->setUpdate(s, true, false);
    b.host.widget()->layout()->activate();
    // The height with an empty notice is the baseline; a row kept for missing text would already
    // be counted in it and the growth check below would fail.
    const int twoRows = b.banner->sizeHint().height();

    // The sentence has 38 characters with its space, so 20 of them make 760, far more than two
    // lines of this width hold.
    s.notice = QString(QStringLiteral("Исправлено переподключение после сна. ")).repeated(20).toStdString();
    b.banner->setUpdate(s, true, false);
    b.host.widget()->layout()->activate();
    auto* notice = b.child<app::Paragraph>("updateBannerNotice");
    // The lines are worked out for the width the layout has just given the notice, so the
    // activate() above has to come first.
    QStringList lines = notice->lines(notice->width());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    const int withNotice = b.banner->sizeHint().height();
    EXPECT_GT(withNotice, twoRows);
    // Longer still, no taller.
    s.notice += s.notice;
    // The notice is now 1520 characters long, and the height must stay exactly where the two-line
    // limit put it.
    b.banner->setUpdate(s, true, false);
    b.host.widget()->layout()->activate();
    EXPECT_EQ(b.banner->sizeHint().height(), withNotice);
}

}  // namespace
}  // namespace velor::test
