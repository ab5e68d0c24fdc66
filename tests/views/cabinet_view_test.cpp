// The account cabinet over the real model and the scripted fake socket:
// loading with replies held and released, stale replies, the account
// reactions, the plan choice, removal and sign-out answered through the fake
// alert port, the pages, and the device-code approval.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/views/account/cabinet_view.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/account/device_code_approval_view.h"
#include "app/views/symbols.h"
#include "app/views/widgets.h"
#include "tests/views/account_fixture.h"

namespace velor::test {
namespace {

using nlohmann::json;
using app::CabinetView;

// Method and path joined by a space are the key under which the fake both scripts a reply and
// holds it back.
const std::string kLoad = "GET /account/cabinet";
const std::string kLogout = "POST /account/logout";

json device(const std::string& id, const std::string& name, bool current = false, const std::string& platform = "macOS") {
    return {{"id", id}, {"name", name}, {"platform", platform}, {"last_seen_at", 1799990000}, {"current", current}};
}
// The renewal price is written only when given, so a plan without one lacks the field altogether.
// Prices are in hundredths: 19900 is shown as 199 roubles.
json plan(const std::string& id, int64_t price = 19900, std::optional<int64_t> renewal = std::nullopt) {
    json p = {{"id", id}, {"name", "Тариф " + id}, {"price_minor", price}, {"currency", "RUB"}, {"period_days", 30}, {"devices_limit", 3}};
    if (renewal) p["renewal_price_minor"] = *renewal;
    return p;
}
// The default account has two devices out of three seats and a subscription to the first of two
// plans, ending ten days after loaded_at. Tests override only the part they are about.
std::string cabinetBody(json devices = json::array({device("dev-1", "MacBook", true), device("dev-2", "iPad", false, "iPadOS")}),
                        json plans = json::array({plan("m1"), plan("m2")}), const std::string& planId = "m1",
                        int64_t endsAt = 1'800'000'000 + 10 * 86400, int64_t limit = 3) {
    return json{{"allow_server_selection", false},
                {"subscription", {{"active", true}, {"plan_id", planId}, {"plan_name", "Месяц"}, {"ends_at", endsAt}, {"devices_limit", limit}}},
                {"devices", devices},
                {"plans", plans},
                {"loaded_at", 1800000000}}
        .dump();
}

// The field is present but null, which is a different case from a cabinet with an empty device
// list.
std::string withNullDevices() {
    json j = json::parse(cabinetBody());
    j["devices"] = nullptr;
    return j.dump();
}

// Owns the cabinet under test and scripts its load reply before the view can ask for it. A test
// that passes hold gets the view back still loading and has to release the reply itself; otherwise
// open() and show() return with the first load finished.
class Cabinet : public AccountViewTest {
protected:
    // The cabinet on screen for a signed-in account, its first load answered
    // with body (held when hold is set).
    void open(const std::string& body = cabinetBody(), bool hold = false, const std::string& account = accountBody("dev-1")) {
        // The model has to be running for the account before a view is built over it, so start()
        // comes first.
        start(account);
        show(body, hold);
    }
    // A new cabinet on screen over the running model.
    void show(const std::string& body = cabinetBody(), bool hold = false) {
        // The previous cabinet is destroyed before the new reply is scripted, so it cannot take
        // part in the new load.
        view.reset();
        answer(kLoad, 200, body);
        // The hold is set before the view exists. Set any later, the first reply could slip
        // through.
        if (hold) holding->hold(kLoad);
        view = std::make_unique<CabinetView>(core(), [this] { ++closed; });
        view->resize(500, 620);
        view->show();
        // ASSERT macros return from the enclosing function without a value, which is why these
        // helpers return void.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->appeared();
        if (!hold) {
            ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        }
    }
    // Counts requests as they are sent, so a load whose reply is still held is included.
    size_t loads() const { return sentTo("GET", "/account/cabinet").size(); }
    // Gives the recorded actions in the order sent. A body without an action appears as an empty
    // string, so it would upset a comparison instead of vanishing.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (auto& s : sentTo("POST", "/diagnostics/action")) out.push_back(bodyOf(s).value("action", ""));
        return out;
    }
    // Searches the whole view by object name, header and page alike, and gives null when nothing
    // matches. Tests use that null to show that a control is absent.
    template <class W>
    W* find(const char* name) const {
        return view->findChild<W*>(QString::fromLatin1(name));
    }
    // A missing label reads as empty text, so an expectation about its wording fails with a
    // message instead of crashing on a null pointer.
    QString text(const char* name) const {
        auto* l = find<QLabel>(name);
        return l ? l->text() : QString();
    }

    std::unique_ptr<CabinetView> view;
    // Counts the calls of the close callback that show() hands to the view.
    int closed = 0;
};

QString u8(const char* s) { return QString::fromUtf8(s); }

// The title of the alert's button with the destructive role; empty for none.
std::string destructiveButton(const app::Alert& a) {
    // The negative check must come before the cast: -1 turned into size_t would be a huge index.
    // An index at or past the end also counts as having no destructive button.
    if (a.destructive < 0 || static_cast<size_t>(a.destructive) >= a.buttons.size()) return {};
    return a.buttons[static_cast<size_t>(a.destructive)];
}

// --- loading ---

TEST_F(Cabinet, FirstLoadShowsTheSpinnerThenTheOverview) {
    open(cabinetBody(), true);
    // Waiting until the request is held guarantees that the load is really under way when the
    // state is inspected.
    ASSERT_TRUE(holding->waitHeld(kLoad));
    EXPECT_TRUE(view->loading());
    ASSERT_TRUE(view->pageView());
    EXPECT_EQ(view->pageView()->objectName(), "firstLoad");
    // An automatic load leaves the arrow in place, the button disabled.
    EXPECT_FALSE(view->refreshButton()->isEnabled());
    EXPECT_EQ(view->refreshButton()->findChild<app::SymbolView*>()->symbol(), "arrow.clockwise");
    EXPECT_EQ(view->refreshButton()->accessibleName(), u8("Обновление данных"));
    // Only this lets the reply through, so everything checked above belongs to the time before any
    // data.
    holding->release(kLoad);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    ASSERT_TRUE(view->cabinet());
    EXPECT_EQ(view->pageView()->objectName(), "overviewPage");
    EXPECT_EQ(text("subscriptionStatus"), u8("Подписка активна"));
    // The default body lists two devices and a limit of 3.
    EXPECT_EQ(text("devicesHeading"), u8("Устройства · 2 из 3"));
    EXPECT_EQ(view->selectedPlan(), "m1");
    EXPECT_TRUE(view->refreshButton()->isEnabled());
    EXPECT_EQ(view->refreshButton()->accessibleName(), u8("Обновить данные"));
}

// The same bad replies run twice, first with no cabinet yet and then over a good one, because the
// notice and the page differ: without data the page is "unavailable", with data the overview
// stays.
TEST_F(Cabinet, AFailedLoadKeepsTheDataAndSaysWhich) {
    struct Case {
        const char* what;
        int status;
        std::string body;
    } cases[] = {
        {"not JSON", 200, "not json"},
        {"a list", 200, "[1, 2]"},
        {"devices null", 200, withNullDevices()},
        {"an error reply", 500, R"({"error": "boom"})"},
    };
    // Without data.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first row opens the view and the later rows reload it, so the failures follow one
        // another on a single cabinet.
        if (!view) {
            open(c.body);
        } else {
            answer(kLoad, c.status, c.body);
            view->load(false);
            ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        }
        EXPECT_FALSE(view->cabinet());
        EXPECT_EQ(view->failure(), "Не удалось получить данные. Повторите обновление.");
        EXPECT_TRUE(view->failureLabel()->isVisibleTo(view.get()));
        EXPECT_EQ(view->pageView()->objectName(), "unavailable");
    }
    // With data: the notice above the last data.
    answer(kLoad, 200, cabinetBody());
    view->load(false);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading() && view->cabinet(); }));
    // A copy, so the comparison below is with the earlier contents and not with the view's own
    // object.
    auto kept = *view->cabinet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(kLoad, c.status, c.body);
        view->load(false);
        ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        EXPECT_EQ(view->failure(), "Данные могли устареть. Повторите обновление.");
        ASSERT_TRUE(view->cabinet());
        // Compares the whole cabinet, so a bad reply that changed even part of the data would be
        // noticed.
        EXPECT_EQ(*view->cabinet(), kept);
        EXPECT_EQ(view->pageView()->objectName(), "overviewPage");
    }
    // Only the object is looked at: an error status with a cabinet is a cabinet.
    answer(kLoad, 502, cabinetBody(json::array()));
    view->load(false);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    // A good load also takes the old notice away.
    EXPECT_EQ(view->failure(), "");
    EXPECT_TRUE(view->cabinet()->devices.empty());
}

TEST_F(Cabinet, AReplyAfterADeviceChangeIsDropped) {
    open(cabinetBody(), true);
    ASSERT_TRUE(holding->waitHeld(kLoad));
    // Leaves the overview first, so that the return to it after the device change can be seen.
    view->navigate("help");
    moveAccount(accountBody("dev-9"));
    // The change went back to the overview and started its own load.
    EXPECT_EQ(view->page(), "overview");
    // Two requests are held at this point: the one for the old device and the one that the change
    // started.
    ASSERT_TRUE(holding->waitHeld(kLoad, 2));
    holding->release(kLoad);  // the old one
    QCoreApplication::processEvents();
    // Showing that nothing happens needs time in which it could happen, so the event loop and a
    // poll run before the checks.
    letPollsPass(1);
    // The old reply has arrived, yet the view still waits for the new load and has taken no data
    // from the old one.
    EXPECT_TRUE(view->loading());
    EXPECT_FALSE(view->cabinet());
    // The second release lets out the reply to the new load, and this one is accepted.
    holding->release(kLoad);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    EXPECT_TRUE(view->cabinet());
    EXPECT_EQ(loads(), 2u);
}

TEST_F(Cabinet, ARevisionChangeDuringALoadLoadsOnceMore) {
    open(cabinetBody(), true);
    ASSERT_TRUE(holding->waitHeld(kLoad));
    // Same device, new revision. Unlike a device change, this does not start a second load beside
    // the outstanding one; it marks the reply to come as out of date.
    moveAccount(accountBody("dev-1", R"({"revision": 4})"));
    letPollsPass(2);
    EXPECT_EQ(loads(), 1u);  // still outstanding: nothing more
    holding->release(kLoad);
    // Releasing lets one reply go but leaves the hold in force, so the follow-up load is caught as
    // well.
    ASSERT_TRUE(holding->waitHeld(kLoad));
    EXPECT_FALSE(view->cabinet());  // the first reply was discarded though good
    EXPECT_EQ(loads(), 2u);
    holding->release(kLoad);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    EXPECT_TRUE(view->cabinet());
    // Further polls with the same revision must not set off another load, or the cabinet would
    // reload without end.
    letPollsPass(2);
    EXPECT_EQ(loads(), 2u);
    // A revision change with nothing outstanding loads again.
    moveAccount(accountBody("dev-1", R"({"revision": 5})"));
    ASSERT_TRUE(pumpUntil([&] { return loads() == 3u; }));
}

TEST_F(Cabinet, ThePlanChoiceFallsBackInOrder) {
    // The subscription's plan is b, not the first in the list, so the starting choice shows that
    // the subscription is consulted before the order of the plans.
    open(cabinetBody(json::array(), json::array({plan("a"), plan("b"), plan("c")}), "b"));
    EXPECT_EQ(view->selectedPlan(), "b");
    view->choosePlan("c");
    // The rows build on each other. The choice c survives the first reload because it is listed;
    // in the second it is gone, so b, the subscription's plan, takes over. In the third b is gone
    // too, so the first plan, x, is taken, and with no plans the choice is empty.
    struct Case {
        json plans;
        std::string planId;
        std::string selected;
    } cases[] = {
        {json::array({plan("a"), plan("c")}), "a", "c"},  // kept while listed
        {json::array({plan("a"), plan("b")}), "b", "b"},  // gone: the subscription's
        {json::array({plan("x"), plan("y")}), "b", "x"},  // neither: the first
        {json::array(), "b", ""},
    };
    for (const auto& c : cases) {
        answer(kLoad, 200, cabinetBody(json::array(), c.plans, c.planId));
        view->load(false);
        ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        EXPECT_EQ(view->selectedPlan(), c.selected);
    }
}

TEST_F(Cabinet, LoadDoesNothingWhileLoadingRemovingOrSignedOut) {
    open(cabinetBody(), true);
    ASSERT_TRUE(holding->waitHeld(kLoad));
    // Asking for a manual refresh during an automatic load neither sends anything nor turns the
    // running load into a manual one.
    view->load(true);
    EXPECT_FALSE(view->manualRefresh());
    EXPECT_EQ(loads(), 1u);
    holding->release(kLoad);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));

    // The removal is held so that load() can be tried while it is outstanding.
    holding->hold("DELETE /account/devices/dev-2");
    answer("DELETE /account/devices/dev-2", 200, R"({"status": "revoked"})");
    // Calls remove() directly, which skips the confirmation alert.
    view->remove(view->cabinet()->devices[1]);
    ASSERT_TRUE(holding->waitHeld("DELETE /account/devices/dev-2"));
    view->load(false);
    EXPECT_FALSE(view->loading());
    EXPECT_FALSE(view->refreshButton()->isEnabled());  // disabled during a removal too
    holding->release("DELETE /account/devices/dev-2");
    // The hold from open() still applies to loads, so the reload that follows the removal stops
    // here and can be examined.
    ASSERT_TRUE(holding->waitHeld(kLoad));  // the successful removal loads
    // The removal is already over when its reload goes out. The two states do not overlap, which
    // matters because load() refuses to run during a removal.
    EXPECT_FALSE(view->removing());
    holding->release(kLoad);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    EXPECT_EQ(loads(), 2u);
    // From here on replies should come straight through.
    holding->unhold(kLoad);

    // An unreadable reply puts up a failure notice. A load that really started would be expected
    // to change it, so it serves as a marker for the signed-out check.
    answer(kLoad, 200, "x");
    view->load(false);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    ASSERT_FALSE(view->failure().empty());
    moveAccount(accountBody("dev-1", R"({"signed_in": false})"));
    // Both the notice and the count are taken after the account has changed, so the comparison
    // covers only what load() does.
    const std::string failure = view->failure();
    size_t before = loads();
    view->load(false);
    EXPECT_EQ(loads(), before);
    EXPECT_EQ(view->failure(), failure);
}

TEST_F(Cabinet, AManualRefreshTurnsTheSpinnerUnlessMotionIsReduced) {
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce);
        // Set before the view is built in either round, so the cabinet has the setting from its
        // beginning.
        app::viewSettings().reduceMotion = reduce;
        if (!view)
            open();
        else
            show();
        // Held only now, after the first load has been answered, so it is the refresh that stops.
        holding->hold(kLoad);
        view->refreshButton()->click();
        ASSERT_TRUE(holding->waitHeld(kLoad));
        EXPECT_TRUE(view->manualRefresh());
        auto* symbol = view->refreshButton()->findChild<app::SymbolView*>(QStringLiteral("symbol"));
        // With motion allowed the symbol is the spinner class; under reduced motion the cast gives
        // null because an ordinary symbol view stays in its place.
        EXPECT_EQ(qobject_cast<app::CabinetRefreshSpinner*>(symbol) != nullptr, !reduce);
        // Reloading with data dims the page, but not under reduced motion.
        ASSERT_TRUE(pumpUntil([&] { return std::abs(view->contentOpacity() - (reduce ? 1.0 : 0.6)) < 1e-6; }));
        holding->release(kLoad);
        // Without this the hold would carry over into the second round and stop the load that
        // show() waits for.
        holding->unhold(kLoad);
        ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        // The dimming is undone by an animation, so the value is waited for and compared with a
        // small tolerance.
        ASSERT_TRUE(pumpUntil([&] { return std::abs(view->contentOpacity() - 1.0) < 1e-6; }));
        EXPECT_EQ(view->refreshButton()->findChild<app::SymbolView*>(QStringLiteral("symbol"))->symbol(), "arrow.clockwise");
    }
}

TEST_F(Cabinet, UsageEventsInOrder) {
    open();
    view->navigate("plans");
    // Opening the payment page, like the help page below, records nothing, so neither appears in
    // the expected list.
    view->navigate("payment");
    view->navigate("add");
    view->navigate("help");
    view->backButton()->click();  // back from a page records nothing
    view->refreshButton()->click();
    // The action reports are requests of their own, so the test waits for all four as well as for
    // the end of the refresh.
    ASSERT_TRUE(pumpUntil([&] { return events().size() >= 4 && !view->loading(); }));
    EXPECT_EQ(events(), (std::vector<std::string>{"cabinet_open", "plans_open", "device_add_open", "refresh_requested"}));
    // "cabinet_open" goes before the first load.
    auto all = transport->sent();
    // Gives the position of the first request with that path, or the number of requests if there
    // is none. A missing report therefore sorts after the load and fails the check below.
    auto at = [&](const std::string& path) {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].request.path == path) return i;
        return all.size();
    };
    EXPECT_LT(at("/diagnostics/action"), at("/account/cabinet"));
}

TEST_F(Cabinet, HeaderTitlesAndTheBackButton) {
    open();
    // The overview alone has the closing cross; the other pages have the back arrow. An unknown
    // page name gets the payment title.
    struct Case {
        const char* page;
        const char* title;
        const char* symbol;
    } cases[] = {
        {"overview", "Кабинет", "xmark"},      {"plans", "Тарифы", "chevron.left"},   {"add", "Новое устройство", "chevron.left"},
        {"approve", "Новое устройство", "chevron.left"}, {"help", "Помощь", "chevron.left"}, {"payment", "Оплата", "chevron.left"},
        {"elsewhere", "Оплата", "chevron.left"},
    };
    for (const auto& c : cases) {
        view->navigate(c.page);
        EXPECT_EQ(view->titleLabel()->text(), u8(c.title)) << c.page;
        EXPECT_EQ(view->backButton()->findChild<app::SymbolView*>()->symbol(), c.symbol) << c.page;
    }
    // The table ends on a page other than the overview, so the first click only goes back. The
    // second, made on the overview, closes the cabinet.
    view->backButton()->click();
    EXPECT_EQ(view->page(), "overview");
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(view->backButton()->accessibleName(), u8("Закрыть кабинет"));
    view->backButton()->click();
    EXPECT_EQ(closed, 1);
}

// --- the pages ---

TEST_F(Cabinet, OverviewRows) {
    // Three kinds of row: the current device, one with neither name nor platform, and one whose
    // name looks like markup.
    open(cabinetBody(json::array({device("dev-1", "MacBook", true), device("dev-2", "", false, ""),
                                  device("dev-3", "<b>Tab</b>", false, "Android")})));
    auto rows = view->pageView()->findChildren<QWidget*>(QStringLiteral("device"));
    // Asserted and not merely expected, because the rows are indexed below.
    ASSERT_EQ(rows.size(), 3);
    // The current device: "Это устройство" and no trash button.
    EXPECT_FALSE(rows[0]->findChild<QToolButton*>(QStringLiteral("removeDevice")));
    EXPECT_TRUE(rows[0]->findChild<QLabel*>() != nullptr);
    bool thisDevice = false;
    for (auto* l : rows[0]->findChildren<QLabel*>()) thisDevice |= l->text() == u8("Это устройство");
    EXPECT_TRUE(thisDevice);
    // No name and no platform: the device word, nothing under it.
    EXPECT_EQ(rows[1]->findChild<app::Paragraph*>()->text(), u8("Устройство"));
    // The name is an app::Paragraph, which this search for labels does not find, so an empty
    // result means there is no second line.
    EXPECT_TRUE(rows[1]->findChildren<QLabel*>().isEmpty());
    auto* trash = rows[2]->findChild<QToolButton*>(QStringLiteral("removeDevice"));
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->accessibleName(), u8("Удалить устройство <b>Tab</b>"));
    // The tags are part of the name and must come out as typed.
    EXPECT_EQ(rows[2]->findChild<app::Paragraph*>()->text(), u8("<b>Tab</b>"));
    // QLabel guesses the format by default and would render a device name containing tags as rich
    // text. Plain text has to be set on each label that the view creates.
    for (auto* l : view->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
    // A current device is refused even when asked directly.
    size_t before = transport->sent().size();
    // The row offers no button for this, so the refusal is tested on remove() itself: no removal
    // starts and no request leaves.
    view->remove(view->cabinet()->devices[0]);
    EXPECT_FALSE(view->removing());
    EXPECT_EQ(transport->sent().size(), before);
}

TEST_F(Cabinet, TheWayToThePlans) {
    // Exactly one of the two controls is expected in each row. An active subscription with an end
    // of 0 gets the quiet link, and one with a day left gets the renewal button. The last row
    // ended a second before loaded_at and is offered a new choice although active is still true.
    struct Case {
        bool active;
        int64_t ends;
        const char* link;     // the plain link, or
        const char* primary;  // the primary button
    } cases[] = {
        {true, 0, "Тарифы", nullptr},
        {false, 0, nullptr, "Выбрать подписку"},
        {true, 1'800'000'000 + 86400, nullptr, "Продлить подписку"},
        {true, 1'800'000'000 - 1, nullptr, "Выбрать подписку"},
    };
    // An empty device list comes first, for the texts that replace the rows.
    open(cabinetBody(json::array()));
    EXPECT_EQ(text("noDevices"), u8("Устройств пока нет"));
    EXPECT_EQ(text("devicesHeading"), u8("Устройства · 0 из 3"));
    for (const auto& c : cases) {
        json body = json::parse(cabinetBody());
        body["subscription"]["active"] = c.active;
        body["subscription"]["ends_at"] = c.ends;
        answer(kLoad, 200, body.dump());
        view->load(false);
        ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        // Both lookups may give null. The comparisons below turn null into empty text, so absence
        // and wrong wording are caught by the same check.
        auto* link = find<QToolButton>("plansLink");
        auto* primary = view->pageView()->findChild<QPushButton*>(QStringLiteral("primary"));
        EXPECT_EQ(link ? link->text() : QString(), c.link ? u8(c.link) : QString()) << c.ends;
        EXPECT_EQ(primary ? primary->text() : QString(), c.primary ? u8(c.primary) : QString()) << c.ends;
        (link ? static_cast<QAbstractButton*>(link) : primary)->click();
        // Whichever control was shown, it leads to the plans.
        EXPECT_EQ(view->page(), "plans");
        // Back to the overview, because the next row looks for its controls there.
        view->navigate("overview");
    }
}

// The brightest grey of w as the page paints it: text on the dark page must
// come out light (a style sheet without a colour of its own paints it black).
int brightestOnPage(QWidget* w) {
    QWidget* page = w->window();
    // Grabs the whole window and not w alone, so that w is painted over its real background and
    // under the style sheets it inherits.
    const QImage shot = page->grab().toImage();
    // The widget's rectangle is moved into window coordinates to match the picture.
    const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
    // Starts at black, so a widget lying wholly outside the picture gives 0 and fails a check for
    // light text.
    int brightest = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (shot.valid(x, y)) brightest = std::max(brightest, qGray(shot.pixel(x, y)));
    return brightest;
}

TEST_F(Cabinet, PlansAndPayment) {
    // The subscription's plan "zz" is not listed, so the choice falls to the first plan. Plan a
    // costs 199 roubles and then 299, while b renews at its own price.
    open(cabinetBody(json::array(), json::array({plan("a", 19900, 29900), plan("b", 19900, 19900)}), "zz"));
    view->navigate("plans");
    auto entries = view->pageView()->findChildren<QPushButton*>(QStringLiteral("plan"));
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(view->selectedPlan(), "a");
    // A renewal price that differs from the first price changes the title to "the first month";
    // plan b, whose prices are equal, keeps its own name.
    EXPECT_EQ(entries[0]->findChild<QLabel*>(QStringLiteral("planTitle"))->text(), u8("Первый месяц"));
    EXPECT_EQ(entries[1]->findChild<QLabel*>(QStringLiteral("planTitle"))->text(), u8("Тариф b"));
    EXPECT_EQ(entries[0]->findChild<QLabel*>(QStringLiteral("planDetails"))->text(), u8("30 дней · 3 устройства"));
    // The row's labels are painted light on the dark page (a palette alone is
    // not used under the row's style sheet, which once drew them black).
    for (const char* name : {"planTitle", "planDetails", "planPrice"})
        EXPECT_GT(brightestOnPage(entries[0]->findChild<QLabel*>(QString::fromUtf8(name))), 128) << name;
    // 29900 hundredths are 299 roubles. The number and the sign are joined by a no-break space, so
    // an ordinary space here would not match.
    EXPECT_EQ(text("planRenewal"), u8("Далее 299\u00a0₽ в месяц."));
    // Plan b adds no renewal line, because its renewal price equals its price.
    EXPECT_EQ(view->pageView()->findChildren<QLabel*>(QStringLiteral("planRenewal")).size(), 1);
    entries[1]->click();
    EXPECT_EQ(view->selectedPlan(), "b");
    // The rows are looked up again after the click, so the test does not depend on the page
    // keeping the same widgets when the choice changes.
    entries = view->pageView()->findChildren<QPushButton*>(QStringLiteral("plan"));
    EXPECT_EQ(entries[0]->findChild<app::SymbolView*>(QStringLiteral("planMark"))->symbol(), "circle");
    EXPECT_EQ(entries[1]->findChild<app::SymbolView*>(QStringLiteral("planMark"))->symbol(), "largecircle.fill.circle");
    auto* go = find<QPushButton>("continue");
    // The null check comes first in the condition, so a missing button fails the assertion before
    // it is used.
    ASSERT_TRUE(go && go->isEnabled());
    go->click();
    EXPECT_EQ(view->page(), "payment");
    // The terms are those of plan b, chosen above, and not of the first plan.
    EXPECT_EQ(text("paymentTerms"), u8("199\u00a0₽ в месяц"));
    EXPECT_GT(brightestOnPage(find<QPushButton>("backToPlans")), 128);
    find<QPushButton>("backToPlans")->click();
    EXPECT_EQ(view->page(), "plans");

    // One plan: no mark. No plans: the empty text and no "Продолжить".
    answer(kLoad, 200, cabinetBody(json::array(), json::array({plan("a")})));
    view->load(false);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    EXPECT_FALSE(view->pageView()->findChild<app::SymbolView*>(QStringLiteral("planMark")));
    answer(kLoad, 200, cabinetBody(json::array(), json::array()));
    view->load(false);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    EXPECT_FALSE(find<QPushButton>("continue"));
    // The label has no name to search for, so the page's labels are compared by text.
    bool empty = false;
    for (auto* l : view->pageView()->findChildren<QLabel*>()) empty |= l->text() == u8("Доступные тарифы появятся здесь после обновления.");
    EXPECT_TRUE(empty);
    // With no plan chosen the payment page has no terms to show, and its main button leads to
    // help.
    view->navigate("payment");
    EXPECT_FALSE(find<QLabel>("paymentTerms"));
    view->pageView()->findChild<QPushButton*>(QStringLiteral("primary"))->click();
    EXPECT_EQ(view->page(), "help");
}

TEST_F(Cabinet, AddDeviceFormsAndLinks) {
    std::vector<std::string> opened;
    // Replaces the opener so that links are recorded and no browser starts. The function refers to
    // a local variable, so it must be taken out again before the test returns.
    app::urlOpener() = [&](const std::string& url) { opened.push_back(url); };
    // A seat is free only while there are fewer devices than the limit: 2 of 3 gives the form, 3
    // of 3 and 4 of 3 do not. A limit of 0 or below leaves no seat even with no devices.
    struct Case {
        int devices;
        int64_t limit;
        const char* form;
    } cases[] = {{2, 3, "addDevicePage"}, {3, 3, "seatsTaken"}, {4, 3, "seatsTaken"}, {0, 0, "seatsTaken"}, {0, -1, "seatsTaken"}};
    open();
    for (const auto& c : cases) {
        json devices = json::array();
        // Only the first device is marked as the current one.
        for (int i = 0; i < c.devices; ++i) devices.push_back(device("d" + std::to_string(i), "Mac", i == 0));
        answer(kLoad, 200, cabinetBody(devices, json::array({plan("m1")}), "m1", 0, c.limit));
        view->load(false);
        ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        view->navigate("add");
        EXPECT_EQ(view->pageView()->objectName(), c.form) << c.devices << "/" << c.limit;
    }
    // The last row left the page without free seats on screen, and its main button goes back to
    // the overview.
    view->pageView()->findChild<QPushButton*>(QStringLiteral("primary"))->click();
    EXPECT_EQ(view->page(), "overview");
    // The default body has two devices for three seats, which brings the form with its links back.
    answer(kLoad, 200, cabinetBody());
    view->load(false);
    ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
    view->navigate("add");
    find<QPushButton>("download")->click();
    view->pageView()->findChild<QPushButton*>(QStringLiteral("primary"))->click();
    EXPECT_EQ(view->page(), "approve");
    EXPECT_TRUE(view->approval());
    // The approval page is left for help here, as the chat and mail links are on the help page.
    view->helpButton()->click();
    find<QToolButton>("chatLink")->click();
    find<QToolButton>("mailLink")->click();
    // The links must be opened in the order of the clicks, one for each click.
    EXPECT_EQ(opened, (std::vector<std::string>{app::CabinetLinks::download(), app::CabinetLinks::chat(), app::CabinetLinks::mail()}));
    EXPECT_NE(opened[0].find("#download"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the link begins with mailto:.
    EXPECT_EQ(opened[2].rfind("mailto:", 0), 0u);
    // Restored here because the opener is shared with later tests and the recorder's list is about
    // to go out of scope.
    app::urlOpener() = nullptr;
}

TEST_F(Cabinet, HelpShowsWithoutData) {
    // An unreadable reply leaves the view without a cabinet. Help needs none, while the plans page
    // gives way to the "unavailable" page.
    open("broken");
    EXPECT_FALSE(view->cabinet());
    view->navigate("help");
    EXPECT_EQ(view->pageView()->objectName(), "helpPage");
    view->navigate("plans");
    EXPECT_EQ(view->pageView()->objectName(), "unavailable");
}

// --- removal and sign-out ---

TEST_F(Cabinet, RemovalAnswers) {
    // The target is the path expected after escaping. The slash, space and hash of "a/b #c" become
    // %2F, %20 and %23, the two dots become %2E%2E so that they do not read as a parent directory,
    // and Cyrillic letters are escaped byte by byte as UTF-8. Only the first row, the successful
    // one, reloads the cabinet.
    struct Case {
        std::string id;
        std::string target;
        int status;
        std::string body;
        std::string failure;
        bool reloads;
    } cases[] = {
        {"dev-2", "/account/devices/dev-2", 200, R"({"status": "revoked"})", "", true},
        {"dev-2", "/account/devices/dev-2", 403, R"({"error": "email_verification_required"})",
         "Для управления устройствами подтвердите почту в настройках аккаунта.", false},
        {"dev-2", "/account/devices/dev-2", 403, R"({"error": "forbidden"})",
         "Не удалось удалить устройство. Обновите данные и повторите попытку.", false},
        {"dev-2", "/account/devices/dev-2", 500, "plain", "Не удалось удалить устройство. Обновите данные и повторите попытку.", false},
        // An id that would change the request stays one path segment.
        {"abc?x", "/account/devices/abc%3Fx", 400, R"({"error": "неверное устройство"})",
         "Не удалось удалить устройство. Обновите данные и повторите попытку.", false},
        {"a/b #c", "/account/devices/a%2Fb%20%23c", 400, R"({"error": "неверное устройство"})",
         "Не удалось удалить устройство. Обновите данные и повторите попытку.", false},
        {"..", "/account/devices/%2E%2E", 400, R"({"error": "неверное устройство"})",
         "Не удалось удалить устройство. Обновите данные и повторите попытку.", false},
        {"ид", "/account/devices/%D0%B8%D0%B4", 400, R"({"error": "неверное устройство"})",
         "Не удалось удалить устройство. Обновите данные и повторите попытку.", false},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(c.status));
        // Each round loads a fresh cabinet with the id in its second row. The good reply also
        // clears the notice left by the round before.
        answer(kLoad, 200, cabinetBody(json::array({device("dev-1", "MacBook", true), device(c.id, "Old Mac")})));
        view->load(false);
        ASSERT_TRUE(pumpUntil([&] { return !view->loading(); }));
        // Scripted under the escaped path, so a request sent with the raw id would not get this
        // reply.
        answer("DELETE " + c.target, c.status, c.body);
        auto rows = view->pageView()->findChildren<QWidget*>(QStringLiteral("device"));
        ASSERT_EQ(rows.size(), 2);
        // The button only opens the alert; the request waits for the answer.
        rows[1]->findChild<QToolButton*>(QStringLiteral("removeDevice"))->click();
        ASSERT_TRUE(alerts->openNow());
        EXPECT_EQ(alerts->openNow()->message, "Удалить устройство?");
        EXPECT_EQ(alerts->openNow()->informative,
                  "На устройстве Old Mac прекратится доступ к VPN. Для подключения потребуется войти в аккаунт заново.");
        EXPECT_EQ(destructiveButton(*alerts->openNow()), "Удалить");
        // Counted after this round's own load, so only a reload caused by the removal can add to
        // it.
        size_t before = loads();
        // Button 1 is the destructive one; button 0 cancels.
        ASSERT_TRUE(alerts->answerOpen(1));
        EXPECT_FALSE(view->pendingRemoval());
        // Checked before any event is pumped, so the removal has to be marked as running by the
        // answer itself.
        EXPECT_TRUE(view->removing());
        // Waits for both states, because a successful removal goes straight on to a reload.
        ASSERT_TRUE(pumpUntil([&] { return !view->removing() && !view->loading(); }));
        auto sent = sentTo("DELETE", c.target);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(view->failure(), c.failure);
        EXPECT_EQ(loads(), before + (c.reloads ? 1 : 0));
        // Several rows share the target for dev-2, so the log is emptied to let each round expect
        // exactly one request.
        transport->clear();
    }
}

TEST_F(Cabinet, CancellingTheRemovalSendsNothingAndADeviceChangeClosesIt) {
    open();
    // A copy, because the device is used again after the view has had the chance to change its
    // cabinet.
    auto dev = view->cabinet()->devices[1];
    view->askRemoval(dev);
    ASSERT_TRUE(alerts->openNow());
    ASSERT_TRUE(alerts->answerOpen(0));
    EXPECT_FALSE(view->pendingRemoval());
    view->askRemoval(dev);
    ASSERT_TRUE(alerts->openNow());
    // The open question was about a device of the former account state, so the change withdraws
    // the alert as well as the pending removal.
    moveAccount(accountBody("dev-7"));
    EXPECT_FALSE(alerts->openNow());
    EXPECT_FALSE(view->pendingRemoval());
    // Covers both questions: the one cancelled and the one closed by the change.
    EXPECT_TRUE(sentTo("DELETE", "/account/devices/dev-2").empty());
}

TEST_F(Cabinet, ARemovalReplyAfterADeviceChangeChangesNothing) {
    open();
    holding->hold("DELETE /account/devices/dev-2");
    // This refusal would normally put up the notice about confirming the e-mail address, so an
    // empty failure at the end shows that the reply was ignored.
    answer("DELETE /account/devices/dev-2", 403, R"({"error": "email_verification_required"})");
    view->remove(view->cabinet()->devices[1]);
    ASSERT_TRUE(holding->waitHeld("DELETE /account/devices/dev-2"));
    // Keeps the load started by the change outstanding, so its state can be checked after the old
    // reply arrives.
    holding->hold(kLoad);
    moveAccount(accountBody("dev-7"));
    // The removal is given up at once, without waiting for its reply.
    EXPECT_FALSE(view->removing());
    holding->release("DELETE /account/devices/dev-2");
    letPollsPass(1);
    EXPECT_EQ(view->failure(), "");
    // The late removal reply has not disturbed the load for the new device either.
    EXPECT_TRUE(view->loading());
}

TEST_F(Cabinet, FailureNoticeDisablesTrashAndAddButNotThePrimary) {
    open();
    // A refused removal does not reload, so its notice stays up for the checks below.
    answer("DELETE /account/devices/dev-2", 500, "x");
    view->remove(view->cabinet()->devices[1]);
    ASSERT_TRUE(pumpUntil([&] { return !view->removing(); }));
    ASSERT_FALSE(view->failure().empty());
    EXPECT_FALSE(find<QToolButton>("removeDevice")->isEnabled());
    EXPECT_FALSE(find<QToolButton>("addDevice")->isEnabled());
    // The way to the plans stays open despite the notice, but there the continue button is
    // disabled, as checked at the end.
    EXPECT_TRUE(view->pageView()->findChild<QPushButton*>(QStringLiteral("primary"))->isEnabled());
    view->navigate("plans");
    EXPECT_FALSE(find<QPushButton>("continue")->isEnabled());
}

TEST_F(Cabinet, SignOut) {
    open();
    // The number sent is a running total over the rows: cancelling leaves it at 0, the accepted
    // sign-out makes it 1 and the failed one 2.
    struct Case {
        int button;
        int status;
        std::string failure;
        size_t sent;
    } cases[] = {
        {0, 200, "", 0},
        {1, 200, "", 1},
        {1, 500, "Не удалось выйти. Повторите попытку.", 2},
    };
    for (const auto& c : cases) {
        answer(kLogout, c.status, c.status == 200 ? R"({"status": "signed_out"})" : "no");
        // Sign-out is the first entry of the account menu, and triggering it only opens the alert.
        view->accountMenu()->actions().front()->trigger();
        EXPECT_TRUE(view->showLogout());
        ASSERT_TRUE(alerts->openNow());
        EXPECT_EQ(alerts->openNow()->message, "Выйти из аккаунта?");
        EXPECT_EQ(destructiveButton(*alerts->openNow()), "Выйти");
        ASSERT_TRUE(alerts->answerOpen(c.button));
        // The question is over as soon as it is answered, whatever the request brings later.
        EXPECT_FALSE(view->showLogout());
        ASSERT_TRUE(pumpUntil([&] { return sentTo("POST", "/account/logout").size() == c.sent; }));
        // The notice is set when the reply arrives, after the request has been counted, so it is
        // waited for separately.
        ASSERT_TRUE(pumpUntil([&] { return view->failure() == c.failure; })) << view->failure();
    }
}

// --- approval ---

class Approval : public Cabinet {
protected:
    app::DeviceCodeApprovalView* approval() { return view->approval(); }
    // Opens the page over a loaded cabinet, since approval is reached from a signed-in account.
    void toApproval() {
        open();
        view->navigate("approve");
        ASSERT_TRUE(approval());
    }
    // Clears the field and then sends real key presses, so the typed text passes through the same
    // filter as a user's.
    void typeCode(const char* code = "123456") {
        approval()->codeField()->clear();
        QTest::keyClicks(approval()->codeField(), code);
    }
};

TEST_F(Approval, TheFieldAndTheButtonsLookLikeTheirKindElsewhere) {
    toApproval();
    // The code field is the sign-in views' field: rounded, padded, the same height.
    QLineEdit like;
    // The expected look comes from the shared helper and not from fixed values, so a change of the
    // common style does not break this test.
    app::styleField(&like, u8("6 цифр"), approval()->palette());
    QLineEdit* field = approval()->codeField();
    EXPECT_EQ(field->styleSheet(), like.styleSheet());
    EXPECT_EQ(field->minimumHeight(), like.minimumHeight());
    EXPECT_EQ(field->placeholderText(), u8("6 цифр"));
    EXPECT_EQ(field->font(), like.font());
    // "Добавить ещё одно устройство" and "Скачать Велор" are large bordered buttons.
    auto large = [](QPushButton* b) {
        ASSERT_TRUE(b);
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_TRUE(qobject_cast<app::BorderedButton*>(b));
        EXPECT_GE(b->sizeHint().height(), 32);
        // What the button's width leaves beside its title must cover the large padding on both
        // sides.
        EXPECT_GE(b->sizeHint().width() - QFontMetrics(b->font()).horizontalAdvance(b->text()),
                  2 * app::BorderedButton::kLargePad);
    };
    large(approval()->anotherButton());
    view->navigate("add");
    large(view->pageView()->findChild<QPushButton*>(QStringLiteral("download")));
}

// The entry's code field takes the keys when the page opens, after a refused
// code and when another code is asked for.
TEST_F(Approval, TheCodeFieldTakesTheKeys) {
    toApproval();
    // Qt reports a focus widget only while one of the application's windows is active, so the
    // window comes first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == approval()->codeField(); }));
    // The keys go to whatever has the focus and not to the field by name; the code arriving proves
    // that the focus is right.
    QTest::keyClicks(QApplication::focusWidget(), "123456");
    EXPECT_EQ(approval()->code(), "123456");

    answer("POST /account/pair/device-code/inspect", 400, R"({"error": "invalid_code"})");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return !approval()->message().empty() && !approval()->waiting(); }));
    // The field is disabled during the request and so loses the focus, which therefore has to be
    // given back when the refusal comes.
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == approval()->codeField(); }));

    answer("POST /account/pair/device-code/inspect", 200, R"({"request_id": "r-1", "status": "pending", "name": "iPad"})");
    // The refused code is still in the field, so Return alone sends it again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return approval()->requestID() == "r-1"; }));
    approval()->otherCodeButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == approval()->codeField(); }));
}

TEST_F(Approval, TheCodeIsFilteredAndNeedsSixDigits) {
    toApproval();
    EXPECT_EQ(approval()->heading()->text(), u8("Добавить устройство"));
    // The dash and the space are dropped, leaving 12345, one digit short.
    typeCode("12-34 5");
    EXPECT_EQ(approval()->code(), "12345");
    EXPECT_FALSE(approval()->continueButton()->isEnabled());
    // Return must obey the same limit as the disabled button, so nothing is sent.
    QTest::keyClick(approval()->codeField(), Qt::Key_Return);
    EXPECT_TRUE(sentTo("POST", "/account/pair/device-code/inspect").empty());
    // The leading character is a digit in Unicode but not one from 0 to 9, so it is dropped. The
    // remaining 1234567 is then cut to six digits.
    approval()->codeField()->setText(QString::fromUtf8("٣1234567"));
    EXPECT_EQ(approval()->code(), "123456");
    EXPECT_TRUE(approval()->continueButton()->isEnabled());
}

TEST_F(Approval, InspectReplies) {
    const std::string used = "Код уже использован или срок его действия истёк. Получите новый код.";
    const std::string generic = "Не удалось выполнить запрос. Повторите попытку.";
    // An empty name is replaced by the words for a new device, and a missing platform stays empty.
    // A status that is absent, not a string or other than "pending" gives the message about a used
    // code. A pending reply whose request id is missing, empty or not a string gives the general
    // one.
    struct Case {
        int status;
        std::string body;
        std::string requestID, name, platform, message;
    } cases[] = {
        {200, R"({"request_id": "r-1", "status": "pending", "name": "", "platform": "iPadOS"})", "r-1", "Новое устройство", "iPadOS", ""},
        {200, R"({"request_id": "r-1", "status": "pending", "name": "<i>Pixel</i>"})", "r-1", "<i>Pixel</i>", "", ""},
        {200, R"({"request_id": "r-1", "status": "approved"})", "", "", "", used},
        {200, R"({"request_id": "r-1"})", "", "", "", used},
        {200, R"({"request_id": "r-1", "status": 1})", "", "", "", used},
        {200, R"({"status": "pending"})", "", "", "", generic},
        {200, R"({"request_id": "", "status": "pending"})", "", "", "", generic},
        {200, R"({"request_id": 5, "status": "pending"})", "", "", "", generic},
        {200, "not json", "", "", "", generic},
        {500, "down", "", "", "", generic},
    };
    toApproval();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A row that succeeded leaves the confirmation on screen, so each round starts again from
        // the entry.
        approval()->reset();
        answer("POST /account/pair/device-code/inspect", c.status, c.body);
        typeCode();
        approval()->continueButton()->click();
        // Checked before any event is pumped: the click itself must lock the field and change the
        // button, or a second request could be started.
        EXPECT_TRUE(approval()->waiting());
        EXPECT_FALSE(approval()->codeField()->isEnabled());
        EXPECT_EQ(approval()->continueButton()->text(), u8("Проверка…"));
        ASSERT_TRUE(pumpUntil([&] { return !approval()->waiting(); }));
        EXPECT_EQ(approval()->requestID(), c.requestID);
        EXPECT_EQ(approval()->deviceName(), c.name);
        EXPECT_EQ(approval()->platform(), c.platform);
        EXPECT_EQ(approval()->message(), c.message);
        if (!c.requestID.empty()) {
            EXPECT_EQ(approval()->heading()->text(), u8("Подтвердить устройство"));
            // An empty platform hides its label instead of leaving a blank line.
            EXPECT_EQ(approval()->platformLabel()->isVisibleTo(approval()), !c.platform.empty());
        } else {
            EXPECT_EQ(approval()->code(), "123456");  // the code stays for another try
        }
    }
    EXPECT_EQ(bodyOf(sentTo("POST", "/account/pair/device-code/inspect").back()), (json{{"code", "123456"}}));
}

TEST_F(Approval, ApproveThenAnotherAndAReloadKeepsTheView) {
    toApproval();
    answer("POST /account/pair/device-code/inspect", 200, R"({"request_id": "r-1", "status": "pending", "name": "Pixel"})");
    typeCode();
    approval()->continueButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !approval()->requestID().empty(); }));
    // A failed approve keeps the confirmation.
    answer("POST /account/pair/device-code/approve", 400, R"({"error": "nope"})");
    approval()->approveButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !approval()->waiting(); }));
    // The request id is kept after the error, so the same approval can be tried again without a
    // new inspection.
    EXPECT_EQ(approval()->requestID(), "r-1");
    EXPECT_EQ(approval()->message(), "Не удалось выполнить запрос. Повторите попытку.");
    answer("POST /account/pair/device-code/approve", 200, R"({"status": "approved"})");
    approval()->approveButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return approval()->completed(); }));
    // Approval sends the code together with the request id that the inspection returned.
    EXPECT_EQ(bodyOf(sentTo("POST", "/account/pair/device-code/approve").back()), (json{{"code", "123456"}, {"request_id", "r-1"}}));
    EXPECT_EQ(approval()->heading()->text(), u8("Устройство подтверждено"));
    // An approval usually moves the revision: the reload keeps the view.
    QPointer<app::DeviceCodeApprovalView> before = approval();
    moveAccount(accountBody("dev-1", R"({"revision": 9})"));
    ASSERT_TRUE(pumpUntil([&] { return loads() == 2u && !view->loading(); }));
    // A QPointer becomes null when its object is destroyed, so this tells whether the reload threw
    // the view away.
    ASSERT_TRUE(before);
    // The same object is still on the page, and its finished state below has survived the reload.
    EXPECT_EQ(approval(), before.data());
    EXPECT_TRUE(approval()->completed());
    // Starts over on the same view, with the code and the completed state cleared.
    approval()->anotherButton()->click();
    EXPECT_FALSE(approval()->completed());
    EXPECT_EQ(approval()->code(), "");
    EXPECT_EQ(approval()->heading()->text(), u8("Добавить устройство"));
}

TEST_F(Approval, LeavingOrAnAccountChangeDropsTheReply) {
    toApproval();
    holding->hold("POST /account/pair/device-code/inspect");
    // A good reply, which would open the confirmation if accepted. An empty request id afterwards
    // therefore means that it was dropped.
    answer("POST /account/pair/device-code/inspect", 200, R"({"request_id": "r-1", "status": "pending"})");
    typeCode();
    approval()->continueButton()->click();
    ASSERT_TRUE(holding->waitHeld("POST /account/pair/device-code/inspect"));
    // Leaving the page and coming back gives a fresh entry phase.
    view->navigate("overview");
    view->navigate("approve");
    EXPECT_EQ(approval()->code(), "");
    // The old reply arrives while the fresh entry is on screen and must not move it on.
    holding->release("POST /account/pair/device-code/inspect");
    letPollsPass(1);
    EXPECT_EQ(approval()->requestID(), "");
    EXPECT_FALSE(approval()->waiting());

    // The second half repeats this without leaving the page: here signing out is what makes the
    // reply stale.
    typeCode();
    approval()->continueButton()->click();
    ASSERT_TRUE(holding->waitHeld("POST /account/pair/device-code/inspect"));
    moveAccount(accountBody("dev-1", R"({"signed_in": false})"));
    // The entry is cleared by the account change itself, before the held reply is let go.
    EXPECT_EQ(approval()->code(), "");
    EXPECT_FALSE(approval()->waiting());
    holding->release("POST /account/pair/device-code/inspect");
    letPollsPass(1);
    EXPECT_EQ(approval()->requestID(), "");
}

}  // namespace
}  // namespace velor::test
