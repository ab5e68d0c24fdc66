#include "app/model/main_thread.h"

#include <QMetaObject>
#include <QObject>

namespace velor::app {

void Poster::operator()(std::function<void()> fn) const {
    if (!shared_) return;
    std::lock_guard lk(shared_->mu);
    // Posting under the lock: the owner cannot be destroyed between the
    // check and the post, and Qt drops the call if it goes away before it runs.
    if (shared_->context) QMetaObject::invokeMethod(shared_->context, std::move(fn), Qt::QueuedConnection);
}

MainThreadGate::MainThreadGate(QObject* context) : shared_(std::make_shared<Poster::Shared>()) {
    shared_->context = context;
}

void MainThreadGate::close() {
    std::lock_guard lk(shared_->mu);
    shared_->context = nullptr;
}

}  // namespace velor::app
