// SIGTERM, SIGINT and SIGHUP as a request to quit: the handler only writes
// the signal's number into a pipe, whose reading end the event loop watches,
// so that the quit sequence runs on the main thread like any other quit.
#pragma once

#include <functional>

class QObject;

namespace velor::app {

// Installs the handlers (once per process; a later call replaces the
// callback). onSignal runs on the main thread, in context's life. withUser1
// adds SIGUSR1, which the test build of the application takes as a check for
// updates asked for from the menu.
void installQuitSignals(QObject* context, std::function<void(int signal)> onSignal, bool withUser1 = false);

// Puts the signals' default actions back and stops watching.
void removeQuitSignals();

}  // namespace velor::app
