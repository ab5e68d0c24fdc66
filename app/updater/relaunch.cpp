/*
 * Starts the relauncher as a separate process and tells it on its command line what to wait for
 * and which program to run. startRelauncher gets the arguments from relaunchArguments and spawns
 * without waiting, so true means only that the process was started, not that the relaunch
 * succeeded.
 */
#include "app/updater/relaunch.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace velor::app::updater {

std::vector<std::string> relaunchArguments(const Relaunch& r) {
    std::vector<std::string> args;
    if (r.waitForThisProcess) {
        args.push_back(kParentOption);
        // The id is that of the process building the list, so this must run in the application
        // that is to end.
        args.push_back(std::to_string(::getpid()));
    }
    for (const auto& l : r.locks) {
        args.push_back(kLockOption);
        args.push_back(l);
    }
    args.push_back(kTimeoutOption);
    args.push_back(std::to_string(r.timeoutSeconds));
    // What follows is the program and its own arguments, kept apart from the options even when one
    // begins with a dash.
    args.push_back(kEndOfOptions);
    args.push_back(r.executable);
    for (const auto& a : r.arguments) args.push_back(a);
    return args;
}

bool startRelauncher(const Relaunch& r, std::string& why) {
    std::vector<std::string> args = relaunchArguments(r);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The locks and sockets of this process must not live on in the relauncher.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Its own session: the signal that ends this application's group must not end it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Ignored signals and the signal mask survive an exec; resetting both lets the relauncher
    // receive signals normally.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(r.relauncher.c_str()));
    // argv points into args and r, so neither may change before the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, r.relauncher.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not read.
    if (rc != 0) {
        why = "start " + r.relauncher + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

}  // namespace velor::app::updater
