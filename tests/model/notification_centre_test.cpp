// The stand-in notification centre: what it keeps in its file, its answers
// on a thread of its own, the user's responses, and files it must refuse.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/platform/standin/notifications.h"
#include "tests/model/model_fixture.h"
#include "tests/support/process.h"

namespace velor::test {
namespace {

using std::chrono::milliseconds;

// Records what the centre hands over. The callbacks arrive on a thread other than the test's, so
// the counter is atomic and the lists are guarded by mu.
class RecordingDelegate : public app::NotificationDelegate {
public:
    unsigned willPresent(const app::NotificationRequest&) override {
        ++presented;
        return app::notify::kBanner;
    }
    void didReceive(const app::NotificationResponse& r, std::function<void()> completion) override {
        {
            std::lock_guard lk(mu);
            received.push_back(r);
            threads.push_back(std::this_thread::get_id());
        }
        // Called after the lock is released, so whatever completion does cannot deadlock against
        // got().
        completion();
    }
    // Returns a copy taken under the lock, so the test can look at it while the centre goes on
    // delivering.
    std::vector<app::NotificationResponse> got() {
        std::lock_guard lk(mu);
        return received;
    }
    std::atomic<int> presented{0};
    std::mutex mu;
    std::vector<app::NotificationResponse> received;
    std::vector<std::thread::id> threads;
};

bool waitUntil(const std::function<bool()>& pred, milliseconds limit = milliseconds(5000)) {
    return test::within(limit, pred);
}

TEST(SimNotificationCentre, KeepsWhatWasPostedAndDeliversTheUsersAnswers) {
    TempDir dir;
    const std::string path = dir / "n.json";
    app::SimNotificationCenter centre(path);
    RecordingDelegate d;
    centre.setDelegate(&d);
    centre.setCategories({{"c", {{"a", "Действие", true}}, {}, 0}});

    std::atomic<bool> answered{false};
    std::thread::id answeredOn;
    centre.requestAuthorization(app::notify::kAlert | app::notify::kSound, [&](bool granted) {
        // Written before answered is set: the atomic store makes this plain variable readable once
        // the test has seen answered as true.
        answeredOn = std::this_thread::get_id();
        EXPECT_TRUE(granted);
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered.load(); }));
    EXPECT_NE(answeredOn, std::this_thread::get_id());

    app::NotificationRequest one{"id-1", "c", "Заголовок", "Текст", true};
    centre.add(one);
    centre.add(one);  // the same identifier replaces
    centre.add({"id-2", "c", "Другой", "", false});
    // Each post is presented, the replacing one too: id-1, id-1 again and id-2 make three
    // presentations and three additions, but two delivered entries, with id-1 still in first
    // place.
    ASSERT_TRUE(waitUntil([&] { return d.presented == 3; }));
    auto r = app::SimNotificationCenter::read(path);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->delivered.size(), 2u);
    EXPECT_EQ(r->delivered[0].request, one);
    EXPECT_EQ(r->added, 3);
    EXPECT_EQ(r->authorizationRequests, 1);
    ASSERT_EQ(r->categories.size(), 1u);
    EXPECT_EQ(r->categories[0].actions[0].title, "Действие");

    centre.removePending({"id-1"});
    centre.removeDelivered({"id-1"});
    // Read without waiting, so the removals must be in the file by the time the calls return.
    r = app::SimNotificationCenter::read(path);
    ASSERT_EQ(r->delivered.size(), 1u);
    EXPECT_EQ(r->delivered[0].request.identifier, "id-2");

    // The answer goes in through the file, as from outside the centre, and the running centre has
    // to find it there and pass it to its delegate.
    ASSERT_TRUE(app::SimNotificationCenter::respond(path, {"id-2", "c", app::notify::kDefaultAction}));
    ASSERT_TRUE(waitUntil([&] { return d.got().size() == 1; }));
    EXPECT_EQ(d.got()[0], (app::NotificationResponse{"id-2", "c", app::notify::kDefaultAction}));
    EXPECT_NE(d.threads[0], std::this_thread::get_id());
    // A separate wait, because the delegate records the response before it calls completion, and
    // the count reaches the file later still. By then the response has left the queue.
    ASSERT_TRUE(waitUntil([&] { return app::SimNotificationCenter::read(path)->completed == 1; }));
    EXPECT_TRUE(app::SimNotificationCenter::read(path)->responses.empty());

    // Denied from now on.
    ASSERT_TRUE(app::SimNotificationCenter::setGrant(path, false));
    answered = false;
    // Starts as true, so the check for false below passes only if the callback delivered the
    // refusal.
    bool grant = true;
    centre.requestAuthorization(app::notify::kAlert, [&](bool g) {
        grant = g;
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered.load(); }));
    EXPECT_FALSE(grant);
    // The delegate was declared after the centre and is destroyed before it, so it is detached
    // first; otherwise the centre would hold a dangling pointer.
    centre.setDelegate(nullptr);
}

TEST(SimNotificationCentre, RefusesFilesThatAreNotItsOwnAndBoundsTheUsersQueue) {
    TempDir dir;
    // Each plant puts one bad file at the given path before a centre is opened on it.
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> plant;
    } cases[] = {
        {"too large",
         [](const std::string& p) { std::ofstream(p) << "{\"pending\": [], \"x\": \"" << std::string(300 * 1024, 'a') << "\"}"; }},
        {"too deep", [](const std::string& p) { std::ofstream(p) << std::string(5000, '[') << std::string(5000, ']'); }},
        {"a link", [&](const std::string& p) {
             // The target holds a valid empty object, so the refusal can come only from the path
             // being a link.
             std::ofstream(dir / "elsewhere") << "{}";
             ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), p.c_str()), 0);
         }},
        {"wrong types", [](const std::string& p) { std::ofstream(p) << R"({"delivered": [{"title": 5}]})"; }},
        {"a huge list", [](const std::string& p) {
             // Each entry is well formed by itself; it is the count of 100 that is refused, well
             // above the 32 the queue accepts below.
             std::ofstream f(p);
             f << R"({"responses": [)";
             for (int i = 0; i < 100; ++i) f << (i ? "," : "") << R"({"identifier":"x","category":"c","action":"default"})";
             f << "]}";
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a name of its own, bad-0.json to bad-4.json, so no planted file or link
        // is in the way of the next.
        const std::string path = dir / ("bad-" + std::to_string(i++) + ".json");
        c.plant(path);
        EXPECT_FALSE(app::SimNotificationCenter::read(path));
        // Opening a centre on the bad file must work too: it still answers, with a refusal, and
        // presents and delivers nothing.
        app::SimNotificationCenter centre(path);
        RecordingDelegate d;
        centre.setDelegate(&d);
        std::atomic<int> answers{0};
        bool grant = true;
        centre.requestAuthorization(app::notify::kAlert, [&](bool g) {
            grant = g;
            ++answers;
        });
        ASSERT_TRUE(waitUntil([&] { return answers == 1; }));
        EXPECT_FALSE(grant);  // nothing readable to answer with
        centre.add({"id", "c", "t", "b", true});
        // There is no event to wait for when nothing should happen, so the centre's thread gets
        // 300 ms in which a wrong delivery would show.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(d.presented, 0);
        EXPECT_TRUE(d.got().empty());
        centre.setDelegate(nullptr);
    }

    // The user's queue holds a bounded number of responses.
    const std::string path = dir / "queue.json";
    int accepted = 0;
    // No centre is open on this file, so nothing drains the queue: of 40 attempts the first 32 fit
    // and the last 8 are refused.
    for (int k = 0; k < 40; ++k)
        if (app::SimNotificationCenter::respond(path, {"x", "c", app::notify::kDismissAction})) ++accepted;
    EXPECT_EQ(accepted, 32);
}

}  // namespace
}  // namespace velor::test
