// Handing results from background threads to the main thread. Under
// ThreadSanitizer these also check that the hand-over is ordered as the
// runtime sees it: what a sender captured, the main thread reading it and the
// sender's thread freeing it after the call has run.
#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/main_thread.h"
#include "tests/model/model_fixture.h"

namespace velor::app {
namespace {

TEST(MainThread, CallsFromOtherThreadsRunOnTheMainThreadWithWhatTheyCaptured) {
    QObject context;
    const auto mainThread = std::this_thread::get_id();
    constexpr int kSenders = 4;
    constexpr int kEach = 50;
    std::vector<std::vector<std::string>> seen(kSenders);
    int offMain = 0;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // Heap-held captures, built on this thread and freed on either.
                std::vector<std::string> result{std::to_string(s), std::string(40, 'x') + std::to_string(i)};
                queueOn(&context, [&, s, result = std::move(result)] {
                    if (std::this_thread::get_id() != mainThread) ++offMain;
                    seen[static_cast<size_t>(s)].push_back(result[1]);
                });
            }
        });
    }
    // Taken while the senders run: joining them first would order everything
    // they did before the calls by itself.
    bool all = test::pumpUntil([&] {
        for (const auto& v : seen)
            if (v.size() != kEach) return false;
        return true;
    });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(offMain, 0);
    for (const auto& v : seen) {
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], std::string(40, 'x') + std::to_string(i));
    }
}

TEST(MainThread, ACallWhoseContextWentFirstIsDroppedAndFreed) {
    auto context = std::make_unique<QObject>();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> left = token;
    bool ran = false;
    std::thread([&, token = std::move(token)]() mutable {
        queueOn(context.get(), [&ran, token = std::move(token)] { ran = true; });
    }).join();
    context.reset();
    test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(left.expired());
}

TEST(MainThread, AClosedGatePostsNothing) {
    QObject context;
    MainThreadGate gate(&context);
    Poster post = gate.poster();
    int ran = 0;
    std::thread([&] { post([&] { ++ran; }); }).join();
    ASSERT_TRUE(test::pumpUntil([&] { return ran == 1; }));
    gate.close();
    std::thread([&] { post([&] { ++ran; }); }).join();
    test::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace velor::app
