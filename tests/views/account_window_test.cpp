// The account window's root, sign-in page and server list import page over
// the real model: which page shows, that a page keeps its state across the
// model's polls, the prepare prompt's button, the import page's results, and
// the window shell.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>

#include "app/views/account/account_access_view.h"
#include "app/views/account/account_view.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/account/device_sign_in_view.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/message_box.h"
#include "app/views/symbols.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"
#include "tests/views/account_fixture.h"

namespace velor::test {
namespace {

using app::AccountPage;
using app::SignInBranch;

class AccountWindow : public AccountViewTest {
protected:
    void open() {
        view = std::make_unique<app::AccountView>(core());
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    app::SignInPage* signIn() const { return qobject_cast<app::SignInPage*>(view->pageView()); }
    app::AccountAccessView* access() const { return qobject_cast<app::AccountAccessView*>(view->pageView()); }

    std::unique_ptr<app::AccountView> view;
};

TEST_F(AccountWindow, ThePageFollowsTheAccountAndKeepsItsState) {
    // Before any account status arrives: the import page.
    answer("GET /status", 200, statusBody(false, true));
    open();
    EXPECT_EQ(view->page(), AccountPage::import);
    EXPECT_EQ(view->size(), QSize(500, 620));

    struct Step {
        std::string account;
        AccountPage page;
    };
    const Step steps[] = {
        {signedOut(), AccountPage::signIn},
        {accountBody("dev-1"), AccountPage::cabinet},
        {accountBody("dev-1", R"({"bootstrap": false})"), AccountPage::import},
        {signedOut(), AccountPage::signIn},
    };
    core().launch();
    for (const auto& s : steps) {
        moveAccount(s.account);
        EXPECT_EQ(view->page(), s.page) << s.account;
        // Polls that change nothing keep the page, and with it its state.
        QPointer<QWidget> page = view->pageView();
        letPollsPass();
        EXPECT_EQ(view->pageView(), page.data());
    }
    ASSERT_TRUE(signIn());
    ASSERT_EQ(signIn()->branch(), SignInBranch::methods);
    QPointer<app::EmailSignInView> email = signIn()->methods()->emailView();
    ASSERT_TRUE(email);
    QTest::keyClicks(email->emailField(), "anna@");
    letPollsPass();
    ASSERT_TRUE(email);
    EXPECT_EQ(signIn()->methods()->emailView(), email.data());
    EXPECT_EQ(email->emailField()->text(), "anna@");
}

TEST_F(AccountWindow, TheSignInPageChecksThenPreparesThenOffersTheMethods) {
    struct Case {
        const char* what;
        std::string status;
        bool checking;  // the model still checks the helper
        SignInBranch branch;
    };
    const Case cases[] = {
        {"checking", statusBody(false, false), true, SignInBranch::checking},
        {"helper answered while checking", statusBody(false, true), true, SignInBranch::methods},
        {"routing false", statusBody(false, true, false, R"({"center_routing": false})"), true, SignInBranch::prepare},
        {"no helper", statusBody(false, false), false, SignInBranch::prepare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ports.delays.helperCheck = c.checking ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(1);
        makeCore();
        start(signedOut(), c.status);
        ASSERT_TRUE(pumpUntil([&] { return core().helperChecking() == (c.checking && !core().status().helper); }));
        open();
        ASSERT_TRUE(signIn());
        EXPECT_EQ(signIn()->branch(), c.branch);
        if (c.branch == SignInBranch::checking) {
            EXPECT_TRUE(signIn()->branchView()->findChild<app::SmallSpinner*>());
        }
        view.reset();
        core().shutdown();
        settle();
    }
}

TEST_F(AccountWindow, ThePrepareButtonInstallsAndWaitsForTheModel) {
    ports.delays.helperCheck = std::chrono::milliseconds(1);
    start(signedOut(), statusBody(false, false));
    ASSERT_TRUE(pumpUntil([&] { return !core().helperChecking(); }));
    open();
    QPushButton* prepare = signIn()->prepareButton();
    ASSERT_TRUE(prepare);
    EXPECT_EQ(prepare->text(), QString::fromUtf8("Подготовить Велор"));
    EXPECT_TRUE(prepare->isEnabled());

    holding->hold("POST /install");
    answer("POST /install", 200, "ok");
    prepare->click();
    EXPECT_TRUE(core().busy());
    EXPECT_EQ(prepare->text(), QString::fromUtf8("Подготовка…"));
    EXPECT_FALSE(prepare->isEnabled());
    prepare->click();
    ASSERT_TRUE(holding->waitHeld("POST /install"));
    EXPECT_EQ(sentTo("POST", "/install").size(), 1u);
    // The helper answers from now on: the prompt gives way to the methods.
    answer("GET /status", 200, statusBody(false, true));
    holding->release("POST /install");
    // The poll that shows the helper and the install's own completion arrive
    // in either order; both must land.
    ASSERT_TRUE(pumpUntil([&] { return signIn()->branch() == SignInBranch::methods && !core().busy(); }));

    // A running tunnel disables the button.
    moveStatus(statusBody(true, false));
    ASSERT_EQ(signIn()->branch(), SignInBranch::prepare);
    EXPECT_FALSE(signIn()->prepareButton()->isEnabled());
}

TEST_F(AccountWindow, TheCloseControlsOnlyHideTheWindow) {
    start(signedOut());
    core().setShowAccount(true);
    open();
    auto* close = signIn()->closeButton();
    EXPECT_EQ(close->accessibleName(), QString::fromUtf8("Закрыть"));
    auto* mark = close->findChild<app::SymbolView*>();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->symbol(), "xmark");
    close->click();
    EXPECT_FALSE(core().showAccount());
    EXPECT_TRUE(view->isVisible());  // the window's owner hides it

    // Signed in without a list: the import page says "Назад", which hides too.
    core().setShowAccount(true);
    moveAccount(accountBody("dev-1", R"({"bootstrap": false})"));
    ASSERT_TRUE(access());
    EXPECT_EQ(access()->title()->text(), QString::fromUtf8("Настройки аккаунта"));
    EXPECT_EQ(access()->closeButton()->text(), QString::fromUtf8("Назад"));
    access()->closeButton()->click();
    EXPECT_FALSE(core().showAccount());
}

TEST_F(AccountWindow, TheImportPageShowsEachResult) {
    start(signedOut(R"({"bootstrap": false})"));
    open();
    ASSERT_TRUE(access());
    EXPECT_EQ(access()->title()->text(), QString::fromUtf8("Вход в Велор"));
    EXPECT_EQ(access()->closeButton()->text(), QString::fromUtf8("Закрыть"));
    EXPECT_FALSE(access()->messageView()->isVisible());

    // A cancelled panel sends nothing and changes nothing.
    access()->importButton()->click();
    settle();
    EXPECT_TRUE(sentTo("POST", "/account/bootstrap").empty());
    EXPECT_TRUE(access()->message().empty());

    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string shown;
    };
    const Case cases[] = {
        {"verified", 200, R"({"serial": 4})", "Список проверен."},
        {"refused, shown as it stands", 400, R"({"error": "<b>подпись</b> не сходится"})", "<b>подпись</b> не сходится"},
        {"no error text", 500, "oops", "Запрос не выполнен."},
    };
    panels->folderAnswer = "/tmp/list";
    for (const auto& c : cases) {
        answer("POST /account/bootstrap", c.status, c.body);
        access()->importButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return access()->message() == c.shown; })) << c.what;
        EXPECT_EQ(access()->messageView()->text().toStdString(), c.shown);
        EXPECT_TRUE(access()->messageView()->isVisible());
    }
    EXPECT_EQ(bodyOf(sentTo("POST", "/account/bootstrap").back()), nlohmann::json({{"path", "/tmp/list"}}));
    panels->folderAnswer.reset();
    access()->importButton()->click();
    EXPECT_EQ(access()->message(), "Запрос не выполнен.");

    // The user helper's own error, in red, as plain text.
    moveAccount(signedOut(R"({"bootstrap": false, "error": "<i>нет</i> списка"})"));
    EXPECT_TRUE(access()->errorView()->isVisible());
    EXPECT_EQ(access()->errorView()->text(), QString::fromUtf8("<i>нет</i> списка"));
    // A verified list replaces the page at the next status.
    moveAccount(signedOut());
    EXPECT_EQ(view->page(), AccountPage::signIn);
}

TEST_F(AccountWindow, TheRetryButtonIsDisabledWhileItsRequestRuns) {
    start(signedOut(R"({"bootstrap": false, "keychain_error": true})"));
    open();
    ASSERT_TRUE(access());
    QPushButton* retry = access()->retryButton();
    EXPECT_TRUE(retry->isVisible());
    holding->hold("POST /account/keychain/retry");
    answer("POST /account/keychain/retry", 200, R"({"status": "retried"})");
    retry->click();
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_TRUE(access()->importButton()->isEnabled());
    ASSERT_TRUE(holding->waitHeld("POST /account/keychain/retry"));
    EXPECT_EQ(sentTo("POST", "/account/keychain/retry").front().request.payload, "{}");
    holding->release("POST /account/keychain/retry");
    ASSERT_TRUE(pumpUntil([&] { return access()->message() == "Готово."; }));
    EXPECT_TRUE(retry->isEnabled());

    // The flag gone: no button, the result stays.
    moveAccount(signedOut(R"({"bootstrap": false, "keychain_error": false})"));
    EXPECT_FALSE(retry->isVisible());
    EXPECT_TRUE(access()->messageView()->isVisible());
}

TEST_F(AccountWindow, AFailedRetryShowsItsResultAndTheAccountsErrorOnTwoLines) {
    const std::string sentence = "Не удалось прочитать сохранённый вход";
    const std::string account =
        signedOut(R"({"bootstrap": false, "keychain_error": true, "error": ")" + sentence + R"("})");
    start(account);
    open();
    ASSERT_TRUE(access());
    EXPECT_TRUE(access()->errorView()->isVisible());
    EXPECT_FALSE(access()->messageView()->isVisible());

    answer("POST /account/keychain/retry", 500, R"({"error": ")" + sentence + R"("})");
    access()->retryButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return access()->message() == sentence && access()->retryButton()->isEnabled(); }));
    letPollsPass();
    // The result in grey, the account's error in red below it.
    EXPECT_TRUE(access()->errorView()->isVisible());
    EXPECT_EQ(access()->errorView()->text().toStdString(), sentence);
    EXPECT_TRUE(access()->messageView()->isVisible());
    EXPECT_EQ(access()->messageView()->text().toStdString(), sentence);
    EXPECT_LT(access()->messageView()->y(), access()->errorView()->y());

    // A result that says something else still shows beside the red error.
    answer("POST /account/keychain/retry", 500, R"({"error": "credential_busy"})");
    access()->retryButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return access()->message() == "credential_busy"; }));
    EXPECT_TRUE(access()->messageView()->isVisible());
    EXPECT_TRUE(access()->errorView()->isVisible());

    // Once the account's error is gone, the result line says it.
    moveAccount(signedOut(R"({"bootstrap": false, "keychain_error": false})"));
    answer("POST /account/keychain/retry", 500, R"({"error": ")" + sentence + R"("})");
    access()->retryKeychain();
    ASSERT_TRUE(pumpUntil([&] { return access()->message() == sentence; }));
    EXPECT_TRUE(access()->messageView()->isVisible());
    EXPECT_FALSE(access()->errorView()->isVisible());
}

// The saved sign-in is read through the system helper: while the
// application asks for one, the failure to read it is not shown; once the
// helper answers it is, if the user helper still reports it.
TEST_F(AccountWindow, TheSavedSignInsFailureWaitsForTheSystemHelper) {
    const std::string sentence = "Не удалось прочитать сохранённый вход. Проверьте помощник и повторите.";
    const std::string unread = signedOut(R"({"bootstrap": false, "keychain_error": true, "error": ")" + sentence + R"("})");
    ports.delays.helperCheck = std::chrono::milliseconds(60000);
    start(unread, statusBody(false, false));
    ASSERT_TRUE(core().helperChecking());
    open();
    ASSERT_TRUE(access());
    struct Step {
        const char* what;
        std::string status;
        bool shown;
    };
    const Step steps[] = {
        {"the helper is being checked", statusBody(false, false), false},
        {"a helper without provider routing: to be prepared", statusBody(false, true, false, R"({"center_routing": false})"), false},
        {"no helper: to be installed", statusBody(false, false), false},
        {"the helper answers", statusBody(false, true), true},
        {"and is gone again", statusBody(false, false), false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        moveStatus(s.status);
        letPollsPass(1);
        EXPECT_EQ(access()->errorView()->isVisible(), s.shown);
        EXPECT_EQ(access()->retryButton()->isVisible(), s.shown);
        if (s.shown) {
            EXPECT_EQ(access()->errorView()->text().toStdString(), sentence);
        }
        // The import itself is offered all along.
        EXPECT_TRUE(access()->importButton()->isVisible());
    }
    // Any other account error shows without the helper.
    moveAccount(signedOut(R"({"bootstrap": false, "error": "подпись списка серверов не сходится"})"));
    EXPECT_TRUE(access()->errorView()->isVisible());
    EXPECT_FALSE(access()->retryButton()->isVisible());
    // The helper answers with the saved sign-in read: nothing to show.
    moveAccount(signedOut(R"({"bootstrap": false})"));
    moveStatus(statusBody(false, true));
    EXPECT_FALSE(access()->errorView()->isVisible());
    EXPECT_FALSE(access()->retryButton()->isVisible());
}

TEST_F(AccountWindow, AReplyForAReplacedPageTouchesNothing) {
    start(signedOut(R"({"bootstrap": false, "keychain_error": true})"));
    open();
    holding->hold("POST /account/keychain/retry");
    answer("POST /account/keychain/retry", 200, "{}");
    access()->retryButton()->click();
    ASSERT_TRUE(holding->waitHeld("POST /account/keychain/retry"));
    QPointer<QWidget> old = view->pageView();
    moveAccount(signedOut());
    EXPECT_FALSE(old);
    holding->release("POST /account/keychain/retry");
    settle();
    EXPECT_EQ(view->page(), AccountPage::signIn);
}

// The folder panel runs a loop of its own, in which the account may move the
// window to another page: the import page goes while its button's click is
// still under way, and the import it asked for still goes out.
TEST_F(AccountWindow, TheImportPageMayLeaveWhileItsFolderPanelIsOpen) {
    start(signedOut(R"({"bootstrap": false})"));
    open();
    ASSERT_TRUE(access());
    QPointer<QWidget> importPage = view->pageView();
    answer("POST /account/bootstrap", 200, R"({"serial": 4})");
    panels->folderAnswer = "/tmp/list";
    panels->whileFolderOpen = [&] { moveAccount(signedOut()); };
    QTest::mouseClick(access()->importButton(), Qt::LeftButton);
    EXPECT_FALSE(importPage);
    EXPECT_EQ(view->page(), AccountPage::signIn);
    panels->whileFolderOpen = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return !sentTo("POST", "/account/bootstrap").empty(); }));
    settle();
    EXPECT_EQ(bodyOf(sentTo("POST", "/account/bootstrap").back()), nlohmann::json({{"path", "/tmp/list"}}));
    EXPECT_EQ(view->page(), AccountPage::signIn);
}

// Room either side of a bordered button's title.
int sideRoom(QPushButton* b) { return b->sizeHint().width() - QFontMetrics(b->font()).horizontalAdvance(b->text()); }

// Whether a scroll bar draws arrow buttons at its ends.
bool hasArrows(QScrollBar* bar) {
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.orientation = bar->orientation();
    opt.minimum = 0;
    opt.maximum = 100;
    opt.pageStep = 10;
    opt.subControls = QStyle::SC_All;
    return !bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarAddLine, bar).isEmpty();
}

TEST_F(AccountWindow, SignInAndCabinetShareTheWindowsDarkLook) {
    answer("GET /status", 200, statusBody(false, true));
    answer("GET /account/cabinet", 200, "{}");
    open();
    core().launch();
    // The server list import page asks for no colour scheme and keeps the
    // platform's light look.
    moveAccount(accountBody("dev-1", R"({"bootstrap": false})"));
    ASSERT_TRUE(access());
    EXPECT_FALSE(app::isDark(access()->palette()));
    const std::string accounts[] = {signedOut(), accountBody("dev-1")};
    for (const auto& a : accounts) {
        SCOPED_TRACE(a);
        moveAccount(a);
        QWidget* page = view->pageView();
        EXPECT_TRUE(app::isDark(page->palette()));
        EXPECT_EQ(page->palette().color(QPalette::Window), app::darkPalette().color(QPalette::Window));
        auto bars = page->findChildren<QScrollBar*>();
        EXPECT_FALSE(bars.isEmpty());
        for (QScrollBar* bar : bars) EXPECT_FALSE(hasArrows(bar));
    }
    // The import page's buttons have room beside their titles.
    moveAccount(accountBody("dev-1", R"({"bootstrap": false, "keychain_error": true})"));
    ASSERT_TRUE(access());
    for (QPushButton* b : {access()->closeButton(), access()->importButton(), access()->retryButton()})
        EXPECT_GE(sideRoom(b), 2 * app::BorderedButton::kPad) << b->text().toStdString();
}

// An alert over the account window takes the look of the page it covers:
// light over the import page, dark over the sign-in page and the cabinet.
TEST_F(AccountWindow, AnAlertTakesTheLookOfThePageItCovers) {
    answer("GET /status", 200, statusBody(false, true));
    answer("GET /account/cabinet", 200, "{}");
    auto* root = new app::AccountView(core());
    std::unique_ptr<QWidget> window(app::makeCabinetWindow(root));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    core().launch();
    struct Case {
        std::string account;
        AccountPage page;
        bool dark;
    };
    const Case cases[] = {
        {accountBody("dev-1", R"({"bootstrap": false})"), AccountPage::import, false},
        {signedOut(), AccountPage::signIn, true},
        {accountBody("dev-1"), AccountPage::cabinet, true},
        {signedOut(R"({"bootstrap": false})"), AccountPage::import, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        moveAccount(c.account);
        ASSERT_EQ(root->page(), c.page);
        QApplication::processEvents();
        auto box = app::MessageBoxAlerts::build({"Не удалось войти", "Запрос не выполнен.", {}}, window.get());
        EXPECT_EQ(app::isDark(box->palette()), c.dark);
        EXPECT_EQ(box->palette().color(QPalette::Window), root->pageView()->palette().color(QPalette::Window));
        EXPECT_EQ(box->palette().color(QPalette::ButtonText), root->pageView()->palette().color(QPalette::ButtonText));
    }
}

TEST(CabinetWindow, TheWindowAndTheSpinner) {
    auto* root = new QWidget;
    std::unique_ptr<QWidget> w(app::makeCabinetWindow(root));
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Кабинет Велора"));
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(root->size(), QSize(500, 620));
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    QPoint at = w->pos();
    w->close();
    EXPECT_FALSE(w->isVisible());
    w->show();
    EXPECT_EQ(w->pos(), at);

    // Each new spinner starts at 0 and turns once shown.
    for (int round = 0; round < 2; ++round) {
        auto* spinner = new app::CabinetRefreshSpinner(16, root);
        EXPECT_EQ(spinner->angle(), 0);
        EXPECT_EQ(spinner->symbol(), "arrow.clockwise");
        spinner->show();
        EXPECT_TRUE(spinner->turning());
        ASSERT_TRUE(pumpUntil([&] { return spinner->angle() > 0; }));
        delete spinner;
    }
}

}  // namespace
}  // namespace velor::test
