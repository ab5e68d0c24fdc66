// The e-mail sign-in and the pairing code views over the real model, with
// replies held and released by the test and the countdown ticked by hand on
// a manual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/views/account/device_sign_in_view.h"
#include "app/views/account/email_sign_in_view.h"
#include "tests/views/account_fixture.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// These keys serve both answer() and the holds. A hold on the bare status path also catches calls
// that carry a query, while the canned status answers are keyed with the full "?id=..." part.
const std::string kSend = "POST /account/auth/request";
const std::string kVerify = "POST /account/auth/verify";
const std::string kCreate = "POST /account/pair/requests";
const std::string kStatus = "GET /account/pair/status";
// Expected whenever a reply gives nothing the view can use: a success with missing or malformed
// fields, or an error text that is not one of the known codes.
const std::string kGeneric = "Не удалось выполнить запрос. Повторите попытку.";

// The tests share one window, one set of holds and one manual clock. A test opens the window
// first, then arranges answers and holds before the click that triggers the call, so that no reply
// can arrive unplanned.
class SignInViews : public AccountViewTest {
protected:
    // The view is built on core(), so start() has to come first. The window must really be exposed
    // because many tests check isVisible(), which is false for children of a hidden window. A
    // failed ASSERT here returns from this helper only, not from the calling test.
    void open(const std::string& account = signedOut()) {
        start(account);
        view = std::make_unique<app::DeviceSignInView>(core());
        view->resize(448, 500);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Look the page up again after each switch of the picker or change of device id: the old page
    // may have been destroyed, and a saved raw pointer would dangle.
    app::EmailSignInView* email() const { return view->emailView(); }
    app::NewDeviceCodeView* pairing() const { return view->codeView(); }

    // Through to the code step with challenge "c-1".
    void toCodeStep() {
        // Expects a fresh address step with an empty field, since the keys are added to whatever
        // is already there. The answer is in place before the click.
        answer(kSend, 200, R"({"challenge_id": "c-1"})");
        QTest::keyClicks(email()->emailField(), "anna@example.com");
        email()->sendButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return email()->challenge() == "c-1"; }));
    }

    // A code shown: the create reply released, the first status call held.
    void showCode(const std::string& reply = R"({"id": "req-1", "secret": "s-1", "code": "123456", "expires_in": 300})") {
        // Safe to call again for a further attempt, as setting the mode twice keeps the page. Both
        // holds are set before the click because the first status call follows the create reply at
        // once. A hold outlives its release, so later calls on the same key are caught again and
        // need their own release. On return the status call may still be on its way, hence the
        // waitHeld(kStatus) in the tests.
        view->setUseDeviceCode(true);
        holding->hold(kCreate);
        holding->hold(kStatus);
        answer(kCreate, 200, reply);
        answer("GET /account/pair/status?id=req-1", 200, R"({"state": "pending"})");
        pairing()->button()->click();
        ASSERT_TRUE(holding->waitHeld(kCreate));
        holding->release(kCreate);
        ASSERT_TRUE(pumpUntil([&] { return !pairing()->waiting(); }));
    }
    // Counts calls that were sent, including those whose replies are still held.
    size_t statusCalls() const { return sentTo("GET", "/account/pair/status").size(); }
    // The clock moves before the tick, so the tick sees the new time. Ticks also pace the status
    // calls, so two of these make one polling interval, whereas a single large clock jump followed
    // by one tick does not.
    void second() {
        clock.advance(1s);
        pairing()->tick();
    }

    // Being a member of the derived class, the window is destroyed before the members of the base
    // fixture.
    std::unique_ptr<app::DeviceSignInView> view;
};

// --- e-mail ---

TEST_F(SignInViews, TheAddressIsSentTrimmedAndInLowerCase) {
    open();
    ASSERT_TRUE(email());
    EXPECT_EQ(email()->heading()->text(), QString::fromUtf8("Войти по email"));
    EXPECT_FALSE(email()->sendButton()->isEnabled());
    holding->hold(kSend);
    answer(kSend, 200, R"({"challenge_id": "c-1"})");
    QTest::keyClicks(email()->emailField(), "  Anna@Example.COM ");
    EXPECT_TRUE(email()->sendButton()->isEnabled());
    email()->sendButton()->click();
    EXPECT_EQ(email()->emailField()->text(), "anna@example.com");
    EXPECT_TRUE(email()->waiting());
    EXPECT_EQ(email()->sendButton()->text(), QString::fromUtf8("Отправка…"));
    EXPECT_FALSE(email()->emailField()->isEnabled());
    email()->sendCode();  // one call at a time
    // Wait until the request has arrived before counting. The count of one then shows that the
    // direct sendCode() above was dropped while the first call ran.
    ASSERT_TRUE(holding->waitHeld(kSend));
    auto sent = sentTo("POST", "/account/auth/request");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bodyOf(sent[0]), json({{"email", "anna@example.com"}}));
    holding->release(kSend);
    ASSERT_TRUE(pumpUntil([&] { return !email()->waiting(); }));
    EXPECT_EQ(email()->challenge(), "c-1");
    EXPECT_EQ(email()->heading()->text(), QString::fromUtf8("Код из письма"));
    EXPECT_TRUE(email()->codeField()->isVisible());
}

// Each step's field takes the keys: what is typed goes there without a click.
TEST_F(SignInViews, EachStepsFieldTakesTheKeys) {
    open();
    // Qt gives keyboard focus only within an active window; without this wait focusWidget() could
    // be null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Types into whatever holds the focus instead of a named field, so the text arrives in the
    // right place only if the view moved the focus itself.
    auto typed = [](const char* keys) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QTest::keyClicks(focus, QString::fromUtf8(keys));
    };
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == email()->emailField(); }));
    typed("anna@example.com");
    EXPECT_EQ(email()->email(), "anna@example.com");

    // The code step: the code field, also after Return sent the address.
    answer(kSend, 200, R"({"challenge_id": "c-1"})");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return email()->challenge() == "c-1"; }));
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == email()->codeField(); }));
    typed("4829");
    EXPECT_EQ(email()->code(), "4829");

    // A failed call took the field's focus while it waited, and gives it back.
    holding->hold(kVerify);
    answer(kVerify, 400, R"({"error": "invalid_code"})");
    // Completes "4829" to the six digits "482913"; with fewer the verify button would stay
    // disabled and the click would do nothing.
    typed("13");
    email()->verifyButton()->click();
    ASSERT_TRUE(holding->waitHeld(kVerify));
    EXPECT_FALSE(email()->codeField()->isEnabled());
    holding->release(kVerify);
    ASSERT_TRUE(pumpUntil([&] { return !email()->waiting(); }));
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == email()->codeField(); }));

    // Back to the address: its field again.
    email()->otherEmailButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == email()->emailField(); }));

    // A user who moved on while the call ran keeps where they went.
    holding->hold(kSend);
    // A failure keeps the view on the address step, so the address field is the one that would
    // reclaim the focus when the call ends.
    answer(kSend, 500, R"({"error": "rate_limited"})");
    email()->sendButton()->click();
    ASSERT_TRUE(holding->waitHeld(kSend));
    QWidget* parked = QApplication::focusWidget();  // where the disabled field's focus went
    // Picks the segment that does not already hold the focus. If the parked focus were chosen
    // again, setFocus() would change nothing and the test could not tell a user's move from Qt's
    // own.
    QWidget* elsewhere = parked == view->deviceSegment() ? view->emailSegment() : view->deviceSegment();
    elsewhere->setFocus();
    holding->release(kSend);
    ASSERT_TRUE(pumpUntil([&] { return !email()->waiting(); }));
    // Leaves time for a delayed focus change to show itself before the check.
    pumpFor(50ms);
    EXPECT_EQ(QApplication::focusWidget(), elsewhere);
}

// The address is cleaned before it is checked: "  ANNA " turns into "anna" in the field, and only
// then is the call withheld for want of an "@". Both Return and a direct sendCode() are covered,
// and neither brings up a message.
TEST_F(SignInViews, AnAddressWithoutAtSendsNothing) {
    open();
    QTest::keyClicks(email()->emailField(), "  ANNA ");
    QTest::keyClick(email()->emailField(), Qt::Key_Return);
    EXPECT_EQ(email()->emailField()->text(), "anna");
    email()->sendCode();
    settle();
    EXPECT_TRUE(sentTo("POST", "/account/auth/request").empty());
    EXPECT_TRUE(email()->message().empty());
}

TEST_F(SignInViews, SendFailures) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string message;
    };
    // Only a success with a text challenge_id moves on to the code step. Errors are worded by
    // their code, so "rate_limited" has its own sentence, while free text from the helper is
    // replaced by the generic one and a challenge inside an error is disregarded.
    const Case cases[] = {
        {"no challenge in a success", 200, R"({"sent": true})", kGeneric},
        {"empty object", 200, "{}", kGeneric},
        {"not JSON", 200, "ok", kGeneric},
        {"challenge not a text", 200, R"({"challenge_id": 7})", kGeneric},
        {"provider code", 429, R"({"error": "rate_limited"})", "Слишком много попыток. Подождите и повторите попытку."},
        {"helper's own text", 400, R"({"error": "неверный запрос"})", kGeneric},
        {"an error with a challenge", 400, R"({"error": "x", "challenge_id": "c-9"})", kGeneric},
    };
    open();
    QTest::keyClicks(email()->emailField(), "anna@example.com");
    // All rows run in one view: a failure leaves the address in place and the form usable, so the
    // next row can send without retyping.
    for (const auto& c : cases) {
        answer(kSend, c.status, c.body);
        email()->sendCode();
        // The view is already waiting when sendCode() returns, so this cannot pass on the state
        // left by the previous row.
        ASSERT_TRUE(pumpUntil([&] { return !email()->waiting(); })) << c.what;
        EXPECT_EQ(email()->message(), c.message) << c.what;
        EXPECT_TRUE(email()->challenge().empty()) << c.what;
        EXPECT_EQ(email()->emailField()->text(), "anna@example.com");
        EXPECT_TRUE(email()->messageView()->isVisible());
        EXPECT_EQ(email()->messageView()->objectName(), "signin-message");
    }
}

TEST_F(SignInViews, TheCodeFieldKeepsSixAsciiDigits) {
    open();
    toCodeStep();
    auto* field = email()->codeField();
    // Separators are dropped before the length is cut: "12 34-56 78" gives 12345678, then the
    // first six, "123456". Cutting first would have lost digits.
    field->setText(QString::fromUtf8("12 34-56 78"));
    EXPECT_EQ(field->text(), "123456");
    EXPECT_EQ(email()->code(), "123456");
    // Full-width digits count as digits in Unicode, so the filter has to accept ASCII 0 to 9 only;
    // here just the "4" is left.
    field->setText(QString::fromUtf8("１２３4５"));
    EXPECT_EQ(field->text(), "4");
    field->clear();
    QTest::keyClicks(field, "12a345");
    EXPECT_EQ(field->text(), "12345");
    // Five digits: "Войти" stays disabled and Return sends nothing.
    EXPECT_FALSE(email()->verifyButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    // Called directly to show that verify() checks the length itself and does not depend on the
    // disabled button.
    email()->verify();
    settle();
    EXPECT_TRUE(sentTo("POST", "/account/auth/verify").empty());
    // With "12345" in the field the 6 fills the last place and the 7 is dropped.
    QTest::keyClicks(field, "67");
    EXPECT_EQ(field->text(), "123456");
    EXPECT_TRUE(email()->verifyButton()->isEnabled());
}

TEST_F(SignInViews, VerifyFailureKeepsTheCodeAndAnotherAddressStartsOver) {
    open();
    toCodeStep();
    answer(kVerify, 400, R"({"error": "invalid_code"})");
    QTest::keyClicks(email()->codeField(), "654321");
    QTest::keyClick(email()->codeField(), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return !email()->message().empty(); }));
    EXPECT_EQ(email()->message(), "Код не подходит или срок его действия истёк. Получите новый код и повторите попытку.");
    // The rejected code stays, so a typing mistake can be corrected without entering all six
    // digits again.
    EXPECT_EQ(email()->codeField()->text(), "654321");
    auto sent = sentTo("POST", "/account/auth/verify");
    ASSERT_EQ(sent.size(), 1u);
    // Comparing whole objects also fails on an extra field; the order of the keys does not matter.
    EXPECT_EQ(bodyOf(sent[0]), json({{"challenge_id", "c-1"}, {"code", "654321"}, {"name", "Тестовый Mac"}, {"platform", "macOS"}}));

    // Going back drops the challenge, the code and the message, since they belong to the abandoned
    // attempt, but keeps the address for editing.
    email()->otherEmailButton()->click();
    EXPECT_TRUE(email()->challenge().empty());
    EXPECT_TRUE(email()->code().empty());
    EXPECT_TRUE(email()->message().empty());
    EXPECT_EQ(email()->heading()->text(), QString::fromUtf8("Войти по email"));
    EXPECT_EQ(email()->emailField()->text(), "anna@example.com");
}

TEST_F(SignInViews, AVerifiedCodeCompletesAndAnEmptyHostNameSendsMac) {
    hostName->value = "";
    open();
    toCodeStep();
    answer(kVerify, 200, R"({"status": "ok"})");
    QTest::keyClicks(email()->codeField(), "111222");
    email()->verifyButton()->click();
    // Completion is reached from the verify reply alone; the account is not moved to signed in
    // here. The code is wiped at that point.
    ASSERT_TRUE(pumpUntil([&] { return email()->completed(); }));
    EXPECT_EQ(email()->heading()->text(), QString::fromUtf8("Вход выполнен"));
    EXPECT_TRUE(email()->code().empty());
    EXPECT_FALSE(email()->codeField()->isVisible());
    // at(0) throws when nothing was sent, which fails the test instead of reading past the end.
    EXPECT_EQ(bodyOf(sentTo("POST", "/account/auth/verify").at(0))["name"], "Mac");
}

TEST_F(SignInViews, AReplyAfterLeavingIsIgnored) {
    open();
    holding->hold(kSend);
    answer(kSend, 200, R"({"challenge_id": "c-late"})");
    QTest::keyClicks(email()->emailField(), "anna@example.com");
    email()->sendCode();
    ASSERT_TRUE(holding->waitHeld(kSend));
    // Left and back: not locked, and the late reply changes nothing.
    email()->leave();
    email()->enter();
    // Leaving frees the form although the request is still held, so the reply released below
    // belongs to a call the view has given up.
    EXPECT_FALSE(email()->waiting());
    EXPECT_TRUE(email()->emailField()->isEnabled());
    holding->release(kSend);
    settle();
    EXPECT_TRUE(email()->challenge().empty());
    EXPECT_TRUE(email()->message().empty());

    // Switching the picker destroys the view; its late reply reaches nobody.
    email()->sendCode();
    ASSERT_TRUE(holding->waitHeld(kSend));
    // QPointer turns null when the object is destroyed, so the deletion can be checked without
    // touching freed memory. No events are pumped between the click and the check, so the page
    // must be gone by the time click() returns.
    QPointer<app::EmailSignInView> old = email();
    view->deviceSegment()->click();
    EXPECT_FALSE(old);
    ASSERT_TRUE(pairing());
    holding->release(kSend);
    settle();
    view->emailSegment()->click();
    ASSERT_TRUE(email());
    EXPECT_TRUE(email()->challenge().empty());
}

TEST_F(SignInViews, ANewDeviceIdStartsTheEmailViewAfresh) {
    open(signedOut(R"({"device_id": "d-1"})"));
    toCodeStep();
    QPointer<app::EmailSignInView> first = email();
    letPollsPass();
    // Comparing the pointers shows that polls with an unchanged device id keep the very same page,
    // and with it the challenge, instead of building an equal one.
    EXPECT_EQ(email(), first.data());
    moveAccount(signedOut(R"({"device_id": "d-2"})"));
    EXPECT_FALSE(first);
    ASSERT_TRUE(email());
    EXPECT_TRUE(email()->challenge().empty());
}

// --- pairing ---

TEST_F(SignInViews, ACodeIsShownAndCountsDown) {
    open();
    view->setUseDeviceCode(true);
    EXPECT_EQ(pairing()->button()->text(), QString::fromUtf8("Получить код"));
    EXPECT_FALSE(pairing()->codeLabel()->isVisible());
    showCode();
    EXPECT_EQ(pairing()->codeLabel()->text(), "123456");
    // The digits are spaced out so that a screen reader names them one by one instead of reading
    // one large number.
    EXPECT_EQ(pairing()->codeLabel()->accessibleName(), QString::fromUtf8("Код: 1 2 3 4 5 6"));
    EXPECT_EQ(pairing()->countdownLabel()->text(), QString::fromUtf8("Код действует ещё 5:00"));
    EXPECT_EQ(pairing()->button()->text(), QString::fromUtf8("Получить новый код"));
    auto create = sentTo("POST", "/account/pair/requests");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(bodyOf(create[0]), json({{"name", "Тестовый Mac"}, {"platform", "macOS"}}));
    // The first status call went out at once, with the secret.
    ASSERT_TRUE(holding->waitHeld(kStatus));
    auto status = sentTo("GET", "/account/pair/status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].request.path, "/account/pair/status?id=req-1");
    // The secret travels in a header, and the path checked above carries only the request id.
    EXPECT_EQ(status[0].request.headers, (app::HelperHeaders{{"X-Pair-Secret", "s-1"}}));
    holding->release(kStatus);
    ASSERT_TRUE(pumpUntil([&] { return !pairing()->polling(); }));

    // One tick after a long jump is enough because the remaining time comes from the clock, not
    // from the number of ticks: 300 - 291 = 9 seconds, shown as "0:09" with the seconds padded to
    // two digits.
    clock.advance(291s);
    pairing()->tick();
    EXPECT_EQ(pairing()->countdownLabel()->text(), QString::fromUtf8("Код действует ещё 0:09"));
}

TEST_F(SignInViews, StatusCallsEveryOtherSecondNeverTwoAtOnce) {
    open();
    showCode();
    ASSERT_TRUE(holding->waitHeld(kStatus));
    EXPECT_EQ(statusCalls(), 1u);
    // Pass 1 asks nothing; pass 2 would, but the first call still runs.
    second();
    second();
    EXPECT_EQ(statusCalls(), 1u);
    holding->release(kStatus);
    ASSERT_TRUE(pumpUntil([&] { return !pairing()->polling(); }));
    EXPECT_TRUE(pairing()->counting());  // "pending" changes nothing
    second();  // pass 3
    // The call skipped on pass 2 is not made up as soon as the first one ends; the next comes on
    // the regular pass 4.
    EXPECT_EQ(statusCalls(), 1u);
    second();  // pass 4
    EXPECT_EQ(statusCalls(), 2u);
    ASSERT_TRUE(holding->waitHeld(kStatus));
    holding->release(kStatus);
    ASSERT_TRUE(pumpUntil([&] { return !pairing()->polling(); }));
    second();
    second();
    // Passes 5 and 6: the odd one stays quiet and the even one sends the third call.
    EXPECT_EQ(statusCalls(), 3u);
}

TEST_F(SignInViews, TheCodeExpiresAndALateApprovalIsIgnored) {
    open();
    showCode(R"({"id": "req-1", "secret": "s-1", "code": "123456", "expires_in": 4})");
    ASSERT_TRUE(holding->waitHeld(kStatus));
    answer("GET /account/pair/status?id=req-1", 200, R"({"state": "approved"})");
    // Exactly the lifetime of 4 seconds, so the code is already expired when the remaining time
    // reaches zero, not a second later. The tick alone ends the attempt, with no reply from the
    // helper.
    clock.advance(4s);
    pairing()->tick();
    EXPECT_EQ(pairing()->message(), "Срок действия кода истёк. Получите новый код.");
    EXPECT_FALSE(pairing()->codeLabel()->isVisible());
    EXPECT_FALSE(pairing()->counting());
    EXPECT_EQ(pairing()->button()->text(), QString::fromUtf8("Получить новый код"));
    // The reply in flight says approved, but after the deadline.
    holding->release(kStatus);
    settle();
    EXPECT_FALSE(pairing()->completed());
    second();
    // This was the second pass, the one that would normally send a status call; an expired attempt
    // sends none.
    EXPECT_EQ(statusCalls(), 1u);
}

TEST_F(SignInViews, StatusReplies) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool goesOn;  // the countdown and the code stay
        bool completed;
        std::string message;
    };
    // An unknown, missing or unreadable state counts as still pending, so an odd reply does not
    // cost the user the code. An error status does end the attempt. The verdict is also read from
    // "status", as the denied row shows.
    const Case cases[] = {
        {"pending", 200, R"({"state": "pending"})", true, false, ""},
        {"unknown state", 200, R"({"state": "claimed"})", true, false, ""},
        {"no state at all", 200, R"({"id": "req-1"})", true, false, ""},
        {"not JSON", 200, "ok", true, false, ""},
        {"approved", 200, R"({"state": "approved"})", false, true, ""},
        {"denied under status", 200, R"({"status": "denied"})", false, false,
         "Добавление устройства отклонено. Получите новый код, чтобы повторить попытку."},
        {"failed", 404, R"({"error": "not_found"})", false, false,
         "Код не подходит или срок его действия истёк. Получите новый код и повторите попытку."},
        {"helper's text", 400, R"({"error": "неверная заявка"})", false, false, kGeneric},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        showCode();
        ASSERT_TRUE(holding->waitHeld(kStatus));
        answer("GET /account/pair/status?id=req-1", c.status, c.body);
        // The held call was answered "pending"; the next one gets the case.
        holding->release(kStatus);
        ASSERT_TRUE(pumpUntil([&] { return !pairing()->polling(); }));
        // Two passes, because only every second one sends a status call.
        second();
        second();
        ASSERT_TRUE(holding->waitHeld(kStatus));
        holding->release(kStatus);
        ASSERT_TRUE(pumpUntil([&] { return !pairing()->polling(); }));
        EXPECT_EQ(pairing()->counting(), c.goesOn);
        EXPECT_EQ(pairing()->codeLabel()->isVisible(), c.goesOn);
        EXPECT_EQ(pairing()->completed(), c.completed);
        EXPECT_EQ(pairing()->message(), c.message);
        // Any ending, good or bad, wipes the secret and the request id and sets the remaining time
        // to zero, so nothing is left to poll with.
        if (!c.goesOn) {
            EXPECT_TRUE(pairing()->secret().empty());
            EXPECT_TRUE(pairing()->requestID().empty());
            EXPECT_EQ(pairing()->remaining(), 0);
        }
        if (c.completed) {
            EXPECT_EQ(pairing()->heading()->text(), QString::fromUtf8("Устройство добавлено"));
            EXPECT_FALSE(pairing()->button()->isVisible());
        }
        // Start over with a fresh view.
        view->setUseDeviceCode(false);
    }
}

TEST_F(SignInViews, MalformedCreateRepliesShowTheGenericSentence) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string message;
    };
    // A code is shown only when id, secret and code are all usable, and the code must be exactly
    // six ASCII digits. "device_limit" is a known error code and has its own sentence.
    const Case cases[] = {
        {"empty id", 200, R"({"id": "", "secret": "s", "code": "123456"})", kGeneric},
        {"five digits", 200, R"({"id": "r", "secret": "s", "code": "12345"})", kGeneric},
        {"a letter", 200, R"({"id": "r", "secret": "s", "code": "12345a"})", kGeneric},
        {"non-ASCII digits", 200, R"({"id": "r", "secret": "s", "code": "１２３４５６"})", kGeneric},
        {"no secret", 200, R"({"id": "r", "code": "123456"})", kGeneric},
        {"empty reply", 200, "{}", kGeneric},
        {"device limit", 403, R"({"error": "device_limit", "devices": []})",
         "Все места для устройств заняты. Удалите лишнее устройство из активного аккаунта и повторите попытку. "
         "Или оформите новую подписку с другим email."},
        // The client refuses a control byte in a header: no status call reaches the socket.
        {"control byte in the secret", 200, "{\"id\": \"r\", \"secret\": \"s\\r\\nX: y\", \"code\": \"123456\"}", kGeneric},
    };
    open();
    view->setUseDeviceCode(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(kCreate, c.status, c.body);
        // The status answer would approve, so a call that slipped through would show up as
        // completed().
        answer("GET /account/pair/status?id=r", 200, R"({"state": "approved"})");
        pairing()->create();
        // Both flags are needed: in the last row the create call succeeds and the attempt fails
        // only in the status call that follows.
        ASSERT_TRUE(pumpUntil([&] { return !pairing()->waiting() && !pairing()->polling(); }));
        settle();
        EXPECT_EQ(pairing()->message(), c.message);
        EXPECT_FALSE(pairing()->codeLabel()->isVisible());
        EXPECT_FALSE(pairing()->completed());
        // The refused status call ends an attempt whose code had come.
        bool coded = std::string(c.what) == "control byte in the secret";
        EXPECT_EQ(pairing()->button()->text(), QString::fromUtf8(coded ? "Получить новый код" : "Получить код"));
    }
    // rfind with position 0 tests for a prefix: it returns 0 when the request starts with the text
    // and npos otherwise. The raw bytes of each recorded request are checked, so no row may have
    // asked for a status.
    for (const auto& r : fake->requests()) EXPECT_NE(r.bytes.rfind("GET /account/pair/status", 0), 0u) << r.bytes;
}

TEST_F(SignInViews, LifetimeFromTheCreateReply) {
    // The lifetime is held between 1 and 300 seconds: a missing value gives 300, 0 and -3 are
    // raised to 1, 900 is cut to 300, and 65 passes through as "1:05".
    const std::pair<const char*, const char*> cases[] = {
        {"", "5:00"}, {R"(, "expires_in": 0)", "0:01"}, {R"(, "expires_in": -3)", "0:01"},
        {R"(, "expires_in": 900)", "5:00"}, {R"(, "expires_in": 65)", "1:05"},
    };
    open();
    for (const auto& [extra, shown] : cases) {
        // The extra field is spliced in before the closing brace. No tick runs before the check,
        // so the label shows the full lifetime taken from the reply.
        showCode(std::string(R"({"id": "req-1", "secret": "s-1", "code": "123456")") + extra + "}");
        EXPECT_EQ(pairing()->countdownLabel()->text().toStdString(), std::string("Код действует ещё ") + shown) << extra;
        view->setUseDeviceCode(false);
        settle();
    }
}

TEST_F(SignInViews, SwitchingToEmailStopsTheCountdownAndBackIsIdle) {
    open();
    showCode();
    ASSERT_TRUE(holding->waitHeld(kStatus));
    QPointer<app::NewDeviceCodeView> old = pairing();
    answer("GET /account/pair/status?id=req-1", 200, R"({"state": "approved"})");
    view->emailSegment()->click();
    // The page and its countdown are destroyed during the click, while the status call is still
    // held; its reply is released only afterwards.
    EXPECT_FALSE(old);
    holding->release(kStatus);
    settle();
    view->deviceSegment()->click();
    // Coming back builds a new page that does not resume the earlier attempt: no code, and the
    // first-time button text.
    ASSERT_TRUE(pairing());
    EXPECT_FALSE(pairing()->completed());
    EXPECT_FALSE(pairing()->codeLabel()->isVisible());
    EXPECT_EQ(pairing()->button()->text(), QString::fromUtf8("Получить код"));
}

TEST_F(SignInViews, ANewerCreateMakesTheOldRepliesStale) {
    open();
    showCode();
    ASSERT_TRUE(holding->waitHeld(kStatus));
    // A new code: the old status reply (approved) is for the old attempt.
    answer("GET /account/pair/status?id=req-1", 200, R"({"state": "approved"})");
    answer(kCreate, 200, R"({"id": "req-2", "secret": "s-2", "code": "654321"})");
    // A new code may be requested while the old one is still counting down and its status call is
    // unanswered.
    pairing()->button()->click();
    EXPECT_EQ(pairing()->button()->text(), QString::fromUtf8("Создание кода…"));
    EXPECT_FALSE(pairing()->button()->isEnabled());
    // Released while the new create call is still under way, so the old reply lands in the middle
    // of the next attempt.
    holding->release(kStatus);
    ASSERT_TRUE(holding->waitHeld(kCreate));
    holding->release(kCreate);
    // Waits for the new code itself, as the view had a valid code, "123456", before.
    ASSERT_TRUE(pumpUntil([&] { return pairing()->code() == "654321"; }));
    settle();
    EXPECT_FALSE(pairing()->completed());
    EXPECT_EQ(sentTo("GET", "/account/pair/status").back().request.path, "/account/pair/status?id=req-2");
}

TEST_F(SignInViews, AccountChangesEndTheAttempt) {
    open(signedOut(R"({"device_id": "d-1"})"));
    showCode();
    ASSERT_TRUE(holding->waitHeld(kStatus));
    // A new device id: the attempt ends, the view stays usable.
    moveAccount(signedOut(R"({"device_id": "d-2"})"));
    EXPECT_FALSE(pairing()->counting());
    EXPECT_FALSE(pairing()->codeLabel()->isVisible());
    EXPECT_FALSE(pairing()->completed());
    // This reply belongs to the attempt that the new device id has just ended, and must not bring
    // it back.
    holding->release(kStatus);
    settle();
    EXPECT_FALSE(pairing()->completed());
    // Polls that change nothing leave a new attempt alone.
    showCode();
    letPollsPass();
    EXPECT_TRUE(pairing()->counting());
    // Signed in: completed, and no new code while signed in.
    moveAccount(accountBody("d-2"));
    // The status call of this attempt is still held, so completion comes from the signed-in
    // account alone.
    EXPECT_TRUE(pairing()->completed());
    EXPECT_EQ(pairing()->heading()->text(), QString::fromUtf8("Устройство добавлено"));
    size_t before = sentTo("POST", "/account/pair/requests").size();
    pairing()->create();
    // The count is compared with no pumping in between: create() has to refuse at once, before it
    // sends.
    EXPECT_EQ(sentTo("POST", "/account/pair/requests").size(), before);
}

}  // namespace
}  // namespace velor::test
