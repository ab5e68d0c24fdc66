/*
 * A signal crosses to the event loop as one byte. onSignal writes it to a pipe held in file-scope
 * state, and the notifier made by installQuitSignals reads it back and hands it to the callback.
 * The pipe is opened once and reused, while the notifier is replaced on each install.
 */
#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>

namespace velor::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int pipeFds[2] = {-1, -1};
QSocketNotifier* notifier = nullptr;

void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    // Non-blocking: a burst of signals beyond the pipe's room is one quit anyway.
    (void)!::write(pipeFds[1], &b, 1);
    // The handler can interrupt code that is about to read errno, so write() must leave no trace
    // there.
    errno = saved;
}

}  // namespace

void installQuitSignals(QObject* context, std::function<void(int)> callback, bool withUser1) {
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    // Deletion runs the destroyed handler, which nulls the pointer before the new notifier is
    // stored.
    delete notifier;
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [callback = std::move(callback)] {
        unsigned char buf[64];
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        // A failed read gives -1, and the loop then calls nothing.
        for (ssize_t i = 0; i < n; ++i) callback(buf[i]);
    });
    QObject::connect(notifier, &QObject::destroyed, [] { notifier = nullptr; });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &sa, nullptr);
    if (withUser1) ::sigaction(SIGUSR1, &sa, nullptr);
}

void removeQuitSignals() {
    for (int s : kSignals) ::signal(s, SIG_DFL);
    ::signal(SIGUSR1, SIG_DFL);
    delete notifier;
}

}  // namespace velor::app
