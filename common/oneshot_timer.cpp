/*
 * Sleeps on a jthread and then makes the call, the thread's stop token tying the destructor to the
 * wait.
 */
#include "common/oneshot_timer.h"

#include "common/clock.h"

namespace velor {

OneShotTimer::OneShotTimer(std::chrono::nanoseconds d, std::function<void()> fn)
    : thread_([d, fn = std::move(fn)](std::stop_token stop) {
          if (sleepFor(d, stop) && !stop.stop_requested()) fn();
      }) {}

OneShotTimer::~OneShotTimer() {
    thread_.request_stop();
    // A jthread's own destructor joins, which a thread cannot do to itself.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

}  // namespace velor
