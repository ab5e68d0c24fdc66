#include "app/model/main_thread.h"

#include <QMetaObject>
#include <QObject>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace velor::app {

namespace {

// Qt is not instrumented: ThreadSanitizer sees neither the lock of its event
// queue nor the reference count that decides which thread frees a queued call
// (the sender's, when the call has already run). The two orders are stated on
// the call's own address inside Qt's slot object, known to both threads
// without reading it: what the sender did before queuing happens before the
// call, and the call happens before the free, on whichever thread.
#if defined(__SANITIZE_THREAD__)
void handedOver(void* call) { __tsan_release(call); }
void takenOver(void* call) { __tsan_acquire(call); }
#else
void handedOver(void*) {}
void takenOver(void*) {}
#endif

class QueuedCall {
public:
    explicit QueuedCall(std::function<void()> fn) : fn_(std::make_unique<std::function<void()>>(std::move(fn))) {}
    // The last move puts the call into Qt's slot object, just before it is queued.
    QueuedCall(QueuedCall&& o) noexcept : fn_(std::move(o.fn_)) { handedOver(this); }
    QueuedCall& operator=(QueuedCall&&) = delete;
    ~QueuedCall() { takenOver(this); }
    void operator()() {
        takenOver(this);
        struct Ran {
            void* call;
            ~Ran() { handedOver(call); }
        } ran{this};
        (*fn_)();
    }

private:
    std::unique_ptr<std::function<void()>> fn_;
};

}  // namespace

void queueOn(QObject* context, std::function<void()> fn) {
    QMetaObject::invokeMethod(context, QueuedCall(std::move(fn)), Qt::QueuedConnection);
}

void Poster::operator()(std::function<void()> fn) const {
    if (!shared_) return;
    std::lock_guard lk(shared_->mu);
    // Posting under the lock: the owner cannot be destroyed between the
    // check and the post, and Qt drops the call if it goes away before it runs.
    if (shared_->context) queueOn(shared_->context, std::move(fn));
}

MainThreadGate::MainThreadGate(QObject* context) : shared_(std::make_shared<Poster::Shared>()) {
    shared_->context = context;
}

void MainThreadGate::close() {
    std::lock_guard lk(shared_->mu);
    shared_->context = nullptr;
}

}  // namespace velor::app
