#include "common/task_threads.h"

#include <system_error>
#include <thread>
#include <utility>

namespace velor {

TaskThreads::~TaskThreads() {
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        work_.notify_all();
        ended_.wait(lk, [&] { return live_ == 0; });
    }
    joinFinished();
}

bool TaskThreads::start(std::function<void()> task) {
    joinFinished();
    std::lock_guard lk(mu_);
    if (waiting_ > handed_.size()) {
        handed_.push_back(std::move(task));
        work_.notify_one();
        return true;
    }
    try {
        // Made under the lock: the thread looks itself up at its end under it.
        std::thread t([this, task = std::move(task)]() mutable { loop(std::move(task)); });
        const auto id = t.get_id();
        running_.emplace(id, std::move(t));
    } catch (const std::system_error&) {
        return false;
    }
    ++live_;
    return true;
}

void TaskThreads::joinFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lk(mu_);
        done.swap(finished_);
    }
    for (auto& t : done) t.join();
}

void TaskThreads::loop(std::function<void()> task) {
    std::unique_lock lk(mu_, std::defer_lock);
    for (;;) {
        task();
        // What the task held goes now, not when the next one comes.
        task = nullptr;
        lk.lock();
        if (stopping_ || waiting_ >= opt_.maxIdle) break;
        ++waiting_;
        work_.wait_for(lk, opt_.keepIdle, [&] { return stopping_ || !handed_.empty(); });
        --waiting_;
        // A task handed over is run even when the end has come meanwhile.
        if (handed_.empty()) break;
        task = std::move(handed_.front());
        handed_.pop_front();
        lk.unlock();
    }
    // The last touch of this object: the destructor may go on once it is done,
    // and joins the thread itself.
    if (auto self = running_.find(std::this_thread::get_id()); self != running_.end()) {
        finished_.push_back(std::move(self->second));
        running_.erase(self);
    }
    --live_;
    ended_.notify_all();
}

size_t TaskThreads::threads() const {
    std::lock_guard lk(mu_);
    return live_;
}

size_t TaskThreads::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
}

}  // namespace velor
