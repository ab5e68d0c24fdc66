// What an error keeps when layers wrap it: its code, so a timeout or a
// cancellation stays one, and the detail a lower layer attached.
#include <gtest/gtest.h>

#include "common/call_context.h"
#include "common/errors.h"

namespace velor {
namespace {

struct refusal : ErrorDetail {
    int status = 0;
};

TEST(Errors, WrapKeepsTheKindAndTheDetail) {
    auto detail = std::make_shared<refusal>();
    detail->status = 403;
    Error e("центр: device_limit (403)", 0, detail);
    Error twice = wrap("вход", wrap("сессия", e));
    EXPECT_EQ(twice.message, "вход: сессия: центр: device_limit (403)");
    ASSERT_NE(errorDetail<refusal>(twice), nullptr);
    EXPECT_EQ(errorDetail<refusal>(twice)->status, 403);
    EXPECT_EQ(errorDetail<refusal>(Error("plain")), nullptr);

    EXPECT_TRUE(isTimeout(wrap("x", timeoutError("read tcp 1.2.3.4:5: i/o timeout"))));
    EXPECT_TRUE(isCanceled(wrap("x", canceledError(kCanceled))));
    EXPECT_FALSE(isTimeout(wrap("x", canceledError(kCanceled))));
    EXPECT_FALSE(isTimeout(Error("i/o timeout")));  // the text alone does not make a timeout
}

TEST(Errors, ContextEndsByStopOrDeadline) {
    callContext open;
    EXPECT_TRUE(open.err());
    std::stop_source s;
    callContext stopped{s.get_token()};
    s.request_stop();
    ASSERT_FALSE(stopped.err());
    EXPECT_EQ(stopped.err().error().message, kCanceled);
    EXPECT_TRUE(isCanceled(stopped.err().error()));
    callContext late;
    late.deadline = steadyNow() - std::chrono::seconds(1);
    ASSERT_FALSE(late.err());
    EXPECT_EQ(late.err().error().message, kDeadlineExceeded);
    EXPECT_TRUE(isTimeout(late.err().error()));
    // within() only ever narrows.
    EXPECT_EQ(late.within(std::chrono::hours(1)).deadline, late.deadline);
    EXPECT_LT(open.within(std::chrono::seconds(1)).deadline, MonoTime::max());
}

}  // namespace
}  // namespace velor
