// End to end: the account window over a model that talks to the real user
// helper (test build, as user 501) beside the real system service, with the
// fake provider behind test nodes, all in a network namespace of the test's
// own. The test calls the views' actions, and hands the model an opened
// sign-in link as the application delegate does; the fake panel answers the
// folder picker with a folder holding a signed list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/views/account/account_access_view.h"
#include "app/views/account/account_view.h"
#include "app/views/account/cabinet_view.h"
#include "app/views/account/device_code_approval_view.h"
#include "app/views/account/device_sign_in_view.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/widgets.h"
#include "tests/model/model_fixture.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/netns.h"
#include "tests/support/provider_network.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The model's requests through the harness, which speaks to the socket as
// its user (the socket admits no one else); each on a thread of its own, at
// once, as the application's socket client runs them. (Taken one at a time,
// the polls of a loaded machine queue up without end ahead of the windows'
// calls.)
class HarnessTransport : public app::Transport {
public:
    explicit HarnessTransport(UserHelperHarness& user) : user_(user) {}
    // Every exchange has ended before the harness may go.
    ~HarnessTransport() override {
        std::unique_lock lk(flightMu_);
        landed_.wait(lk, [&] { return inFlight_ == 0; });
    }
    void send(app::HelperRequest r, app::HelperDone done) override {
        {
            std::lock_guard lk(flightMu_);
            ++inFlight_;
        }
        // Let go of at once, and counted, as the socket client's exchanges.
        std::thread([this, r = std::move(r), done = std::move(done)]() mutable {
            // What the exchange holds goes before it is counted as ended.
            {
                app::HelperDone finish = std::move(done);
                app::HelperRequest request = std::move(r);
                finish(roundTrip(request));
            }
            std::lock_guard lk(flightMu_);
            if (--inFlight_ == 0) landed_.notify_all();
        }).detach();
    }
    std::optional<app::HelperReply> roundTrip(const app::HelperRequest& r) override {
        std::vector<std::pair<std::string, std::string>> headers(r.headers.begin(), r.headers.end());
        auto limit = std::chrono::milliseconds(static_cast<int64_t>(r.timeout * 1000));
        HelperReply reply = user_.request(r.method, r.path, r.payload, headers, limit);
        if (!reply.connected || reply.status == 0) {
            note(r.method + " " + r.path + ": no reply");
            return std::nullopt;
        }
        if (reply.status >= 400) note(r.method + " " + r.path + ": " + std::to_string(reply.status) + " " + reply.body);
        return app::HelperReply{reply.status, reply.body};
    }
    // The last exchanges that failed or were refused, one a line.
    std::string refusals() {
        std::lock_guard lk(refusalsMu_);
        std::string out;
        for (const auto& l : refusals_) out += l + "\n";
        return out;
    }

private:
    void note(std::string line) {
        std::lock_guard lk(refusalsMu_);
        if (refusals_.size() == kKeptRefusals) refusals_.pop_front();
        refusals_.push_back(std::move(line));
    }

    static constexpr size_t kKeptRefusals = 20;
    UserHelperHarness& user_;
    std::mutex flightMu_, refusalsMu_;
    std::condition_variable landed_;
    int inFlight_ = 0;
    std::deque<std::string> refusals_;  // the last failed exchanges, for a failure's message
};

class FolderPanel : public app::PanelPort {
public:
    std::optional<std::string> save(const app::SavePanel&) override { return std::nullopt; }
    std::optional<std::string> chooseFolder(const std::string& title) override {
        titles.push_back(title);
        return folder;
    }
    std::string folder;
    std::vector<std::string> titles;
};

// The model's ports over the harness and the bundle, fakes for the rest;
// none when the bundle cannot be read.
std::optional<app::CorePorts> harnessPorts(std::shared_ptr<app::Transport> transport, std::shared_ptr<app::PanelPort> panels,
                                           std::shared_ptr<app::AlertPort> alerts, const TestBundle& bundle) {
    auto loaded = app::loadBundle(bundle.folder());
    if (!loaded) return std::nullopt;
    app::CorePorts ports;
    ports.bundle = *loaded;
    ports.transport = std::move(transport);
    ports.alerts = std::move(alerts);
    ports.panels = std::move(panels);
    ports.loginItem = std::make_shared<FakeLoginItem>();
    ports.reveal = std::make_shared<FakeReveal>();
    ports.systemLog = std::make_shared<FakeSystemLog>();
    ports.hostName = std::make_shared<FakeHostName>();
    ports.launcher = std::make_shared<app::SpawnLauncher>();
    ports.runTool = [](const platform::ToolRun&) -> Result<platform::ToolOutput> { return fail("no tools"); };
    ports.delays = {std::chrono::milliseconds(200), std::chrono::milliseconds(300), std::chrono::milliseconds(60000)};
    return ports;
}

TestBundleOptions bundleOptions() {
    TestBundleOptions b;
    b.helper.clear();  // the harness runs the user helper
    return b;
}

void importSignInAndPair() {
    ProviderNetwork net;
    ASSERT_TRUE(net.ready()) << net.nodeOutput();
    ServiceHarness svc(relayServiceOptions());
    ASSERT_TRUE(svc.running()) << svc.stderrText();
    UserHelperHarness user(svc);  // no list beside the engine: the window imports one
    ASSERT_TRUE(user.start()) << user.output();
    const std::string email = "anna@example.com";

    TempDir lists;
    ::chmod(lists.path().c_str(), 0755);
    const std::string folder = lists / "list";
    fs::create_directory(folder);
    writeReadableBootstrapFiles(folder, net.signedList(1));

    auto transport = std::make_shared<HarnessTransport>(user);
    auto panels = std::make_shared<FolderPanel>();
    panels->folder = folder;
    TestBundle bundle(bundleOptions());
    auto alerts = std::make_shared<FakeAlerts>();
    auto ports = harnessPorts(transport, panels, alerts, bundle);
    ASSERT_TRUE(ports);
    {
        app::Core core(*ports);
        core.launch();
        app::AccountView root(core);
        root.show();
        auto why = [&] { return user.output() + "\n" + user.journals() + "\n== refused\n" + transport->refusals(); };
        // The root replaces its page whenever the account moves the window on:
        // the pages are asked of it each time.
        auto signIn = [&] { return qobject_cast<app::SignInPage*>(root.pageView()); };
        auto cabinet = [&] { return qobject_cast<app::CabinetView*>(root.pageView()); };

        // No list yet: the import page; the folder's list is verified. (The
        // next account status may move the window on to sign-in, and the page
        // with its message away, before the reply reaches it.)
        ASSERT_EQ(root.page(), app::AccountPage::import);
        QPointer<app::AccountAccessView> access(qobject_cast<app::AccountAccessView*>(root.pageView()));
        ASSERT_TRUE(access);
        access->importList();
        ASSERT_TRUE(pumpUntil([&] { return !access || !access->message().empty(); }, 60s)) << why();
        if (access) {
            EXPECT_EQ(access->message(), "Список проверен.") << why();
        }
        EXPECT_EQ(panels->titles, std::vector<std::string>{"Папка с подписанным списком серверов"});
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::signIn; }, 30s)) << why();

        // Signed out: the sign-in methods once the helper reports the service.
        ASSERT_TRUE(pumpUntil([&] { return signIn() && signIn()->branch() == app::SignInBranch::methods; }, 30s))
            << static_cast<int>(root.page()) << why();
        // Signed out with no device, the page and its e-mail view stay.
        QPointer<app::EmailSignInView> mail = signIn()->methods()->emailView();
        ASSERT_TRUE(mail);
        mail->emailField()->setText(QString::fromStdString(email));
        mail->emailField()->textEdited(mail->emailField()->text());
        mail->sendCode();
        ASSERT_TRUE(pumpUntil([&] { return !mail || !mail->waiting(); }, 60s)) << why();
        ASSERT_TRUE(mail) << why();
        ASSERT_FALSE(mail->challenge().empty()) << mail->message() << why();
        mail->codeField()->setText(QString::fromStdString(net.api.codeFor(mail->challenge())));
        // The next account status may move the window on to the cabinet before
        // the reply reaches the view, which then leaves with its page.
        mail->verify();
        ASSERT_TRUE(pumpUntil([&] { return !mail || !mail->waiting(); }, 60s)) << why();
        if (mail && root.page() != app::AccountPage::cabinet) {
            EXPECT_TRUE(mail->completed()) << mail->message() << why();
        }
        // The next account status moves the window on to the cabinet.
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::cabinet; }, 60s)) << why();

        // Signed out in the cabinet, a new letter asked for, and the link in it
        // opened: the model verifies the link, and the window reaches the cabinet.
        net.api.modifyAccount(email, [](FakeAccount& a) { a.devicesLimit = 10; });
        ASSERT_TRUE(cabinet());
        cabinet()->askLogout();
        ASSERT_TRUE(alerts->answerOpen(1));
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::signIn; }, 30s)) << why();
        // The sign-out leaves no device behind, from the first status that shows it.
        EXPECT_EQ(core.account().device_id, "") << why();
        std::string challenge;
        {
            app::DeviceSignInView methods(core);
            methods.show();
            QPointer<app::EmailSignInView> letter(methods.emailView());
            ASSERT_TRUE(letter);
            letter->emailField()->setText(QString::fromStdString(email));
            letter->emailField()->textEdited(letter->emailField()->text());
            letter->sendCode();
            ASSERT_TRUE(pumpUntil([&] { return letter && !letter->waiting(); }, 60s)) << why();
            challenge = letter->challenge();
            ASSERT_FALSE(challenge.empty()) << letter->message() << why();
        }
        EXPECT_FALSE(core.showAccount());
        const size_t alertsBefore = alerts->shown.size();  // the sign-out's question
        core.receiveAuthLink("velor://auth?challenge_id=" + challenge + "&link_token=" + net.api.linkTokenFor(challenge));
        EXPECT_TRUE(core.showAccount());
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::cabinet || alerts->shown.size() > alertsBefore; },
                              60s))
            << why();
        ASSERT_EQ(alerts->shown.size(), alertsBefore)
            << alerts->shown.back().message << ": " << alerts->shown.back().informative;

        // Signed out again in the cabinet, a pairing code that the signed-in device approves.
        ASSERT_TRUE(cabinet());
        cabinet()->askLogout();
        ASSERT_TRUE(alerts->answerOpen(1));
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::signIn; }, 30s)) << why();
        EXPECT_EQ(core.account().device_id, "") << why();
        app::DeviceSignInView picker(core);
        picker.show();
        picker.setUseDeviceCode(true);
        // The picker is the test's own, and the device code branch stays while picked.
        auto pairing = [&] { return picker.codeView(); };
        ASSERT_TRUE(pairing());
        pairing()->create();
        ASSERT_TRUE(pumpUntil([&] { return !pairing()->waiting(); }, 60s)) << why();
        ASSERT_EQ(pairing()->code().size(), 6u) << pairing()->message() << why();
        ASSERT_FALSE(pairing()->requestID().empty());
        ASSERT_EQ(net.api.approvePairRequest(pairing()->requestID(), email), 200);
        ASSERT_TRUE(pumpUntil([&] { return pairing()->completed(); }, 60s)) << pairing()->message() << why();
        EXPECT_TRUE(pairing()->message().empty());
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::cabinet; }, 60s)) << why();
        core.shutdown();
        pumpFor(200ms);
    }
}

// Signed in by mail with a bundled list: the cabinet lists the account's
// devices, removes another one, shows the e-mail text for a refused removal,
// approves a device code, and signing out returns the window to sign-in.
void cabinetEndToEnd() {
    ProviderNetwork net;
    ASSERT_TRUE(net.ready()) << net.nodeOutput();
    ServiceHarness svc(relayServiceOptions());
    ASSERT_TRUE(svc.running()) << svc.stderrText();
    UserHelperHarness::Options o;
    o.bundled = net.signedList(1);
    UserHelperHarness user(svc, o);
    ASSERT_TRUE(user.start()) << user.output();
    const std::string email = "anna@example.com";
    auto transport = std::make_shared<HarnessTransport>(user);
    auto why = [&] { return user.output() + "\n" + user.journals() + "\n== refused\n" + transport->refusals(); };
    auto challenge = user.post("/account/auth/request", {{"email", email}});
    ASSERT_EQ(challenge.status, 200) << challenge.body << why();
    const std::string id = challenge.json().value("challenge_id", "");
    // The e-mail view's body: this Mac is named as the system names it.
    auto verified = user.post("/account/auth/verify", {{"challenge_id", id},
                                                       {"code", net.api.codeFor(id)},
                                                       {"name", "MacBook Анны"},
                                                       {"platform", "macOS"}});
    ASSERT_EQ(verified.status, 200) << verified.body << why();
    // The sign-in applied the profile, whose personal channel carries the account's event stream.
    ASSERT_FALSE(verified.json().contains("profile_pending")) << verified.body << why();
    // The cabinet lists this device under that name.
    auto listed = user.get("/account/cabinet");
    ASSERT_EQ(listed.status, 200) << listed.raw << why();
    const auto devices = listed.json()["devices"];
    ASSERT_EQ(devices.size(), 1u) << listed.body;
    EXPECT_EQ(devices[0].value("name", ""), "MacBook Анны") << listed.body;
    EXPECT_EQ(devices[0].value("platform", ""), "macOS") << listed.body;
    EXPECT_TRUE(devices[0].value("current", false)) << listed.body;
    net.api.signIn(email, "iPad Анны");
    net.api.signIn(email, "Старый Mac");

    auto alerts = std::make_shared<FakeAlerts>();
    TestBundle bundle(bundleOptions());
    auto ports = harnessPorts(transport, std::make_shared<FolderPanel>(), alerts, bundle);
    ASSERT_TRUE(ports);
    {
        app::Core core(*ports);
        core.launch();
        app::AccountView root(core);
        root.show();
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::cabinet; }, 60s)) << why();
        // Asked of the root each time: an account change may replace the page.
        auto page = [&] { return qobject_cast<app::CabinetView*>(root.pageView()); };
        ASSERT_TRUE(page());
        // The cabinet page, its data loaded, while it shows.
        auto loaded = [&] { return page() && page()->cabinet() && !page()->loading(); };
        ASSERT_TRUE(pumpUntil(loaded, 60s)) << (page() ? page()->failure() : "no cabinet") << why();
        ASSERT_EQ(page()->cabinet()->devices.size(), 3u) << why();
        auto other = [&](const std::string& name) {
            for (const auto& d : page()->cabinet()->devices)
                if (d.name == name) return d;
            return app::CabinetDevice{};
        };
        ASSERT_FALSE(other("Старый Mac").id.empty());

        // A device signed in elsewhere: the provider's account event raises the
        // revision, and the cabinet loads again by itself. The event is pushed
        // again only until the helper has counted one: every further revision
        // starts the cabinet's load over, and on a busy machine a load can take
        // longer than the wait between pushes.
        ASSERT_TRUE(net.api.waitEventStreams(1, 60s)) << why();
        net.api.signIn(email, "Новый iPhone");
        const std::optional<uint64_t> revision = core.account().revision;
        bool counted = false;
        for (int i = 0; i < 12 && !counted; ++i) {
            net.api.pushEvent("account");
            counted = pumpUntil([&] { return core.account().revision != revision; }, 5s);
        }
        ASSERT_TRUE(counted) << why();
        auto listsFour = [&] { return loaded() && page()->cabinet()->devices.size() == 4; };
        ASSERT_TRUE(pumpUntil(listsFour, 60s)) << why();
        ASSERT_FALSE(other("Новый iPhone").id.empty());

        // Another device removed; the reload lists the rest.
        page()->askRemoval(other("Старый Mac"));
        ASSERT_TRUE(alerts->answerOpen(1));
        ASSERT_TRUE(pumpUntil([&] { return loaded() && !page()->removing(); }, 60s)) << why();
        EXPECT_EQ(page()->failure(), "") << why();
        EXPECT_EQ(page()->cabinet()->devices.size(), 3u);

        // A removal the provider refuses until the mail is confirmed.
        const app::CabinetDevice pad = other("iPad Анны");
        net.api.script("DELETE", "/v1/devices/" + pad.id,
                       FakeReply::json(403, R"({"error": "email_verification_required"})"));
        page()->askRemoval(pad);
        ASSERT_TRUE(alerts->answerOpen(1));
        ASSERT_TRUE(pumpUntil([&] { return page() && !page()->removing(); }, 60s)) << why();
        EXPECT_EQ(page()->failure(), "Для управления устройствами подтвердите почту в настройках аккаунта.");
        // An id that would end the path early reaches the helper whole, which refuses it.
        app::CabinetDevice odd = pad;
        odd.id = pad.id + "?x";
        page()->remove(odd);
        ASSERT_TRUE(pumpUntil([&] { return page() && !page()->removing(); }, 60s)) << why();
        EXPECT_EQ(page()->failure(), "Не удалось удалить устройство. Обновите данные и повторите попытку.");
        EXPECT_EQ(user.get("/account/status").status, 200);
        EXPECT_EQ(net.api.account(email).devices.size(), 3u);  // nothing removed

        // A new device waits behind its code; this Mac approves it.
        FakePairRequest waiting = net.api.openPairRequest("Pixel", "android");
        page()->navigate("approve");
        // The approval view stays while its page does, across reloads too.
        auto approval = [&] { return page() ? page()->approval() : nullptr; };
        ASSERT_TRUE(approval());
        approval()->codeField()->setText(QString::fromStdString(waiting.code));
        approval()->inspect();
        ASSERT_TRUE(pumpUntil([&] { return approval() && !approval()->waiting(); }, 60s)) << why();
        ASSERT_EQ(approval()->requestID(), waiting.id) << approval()->message() << why();
        EXPECT_EQ(approval()->deviceName(), "Pixel");
        approval()->approve();
        ASSERT_TRUE(pumpUntil([&] { return approval() && !approval()->waiting(); }, 60s)) << why();
        EXPECT_TRUE(approval()->completed()) << approval()->message() << why();

        // Signing out returns the window to the sign-in page.
        ASSERT_TRUE(page());
        page()->askLogout();
        ASSERT_TRUE(alerts->answerOpen(1));
        ASSERT_TRUE(pumpUntil([&] { return root.page() == app::AccountPage::signIn; }, 60s)) << why();
        core.shutdown();
        pumpFor(200ms);
    }
}

TEST(AccountWindowEndToEnd, TheCabinetRemovesApprovesAndSignsOut) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns(cabinetEndToEnd, 240), 0);
}

TEST(AccountWindowEndToEnd, ImportsAListSignsInByMailAndPairsFromAnotherDevice) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns(importSignInAndPair, 240), 0);
}

}  // namespace
}  // namespace velor::test
