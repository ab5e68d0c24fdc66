/*
 * Gives tests one temporary simulated root and passes their reads and changes to the simulator.
 * The constructor throws if the root cannot be installed; the methods after it record a failure in
 * the current test and go on, with readers returning an empty value. They work through path() on
 * each call and change no member, hence const. processSimRoot() shares a single root across the
 * whole process and ties the platform layer to it.
 */
#include "tests/support/simroot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/platform.h"
#include "sim/install.h"

namespace velor::test {

SimRoot::SimRoot() {
    Status st = sim::installRoot(path(), binDir() + "/macsim");
    if (!st) throw std::runtime_error("macsim install-root: " + st.error().what());
}

sim::State SimRoot::state() const {
    auto s = sim::loadState(path());
    if (!s) {
        ADD_FAILURE() << "simulated state: " << s.error().what();
        return {};
    }
    return *s;
}

void SimRoot::modify(const std::function<void(sim::State&)>& change) const {
    // The change itself has no way to report an error: the wrapper returns success whatever it
    // did, so only the simulator's own failures show up below.
    Status st = sim::modifyState(path(), [&](sim::State& s) -> Status {
        change(s);
        return {};
    });
    if (!st) ADD_FAILURE() << "simulated state: " << st.error().what();
}

std::vector<sim::ToolCall> SimRoot::calls() const {
    auto c = sim::readCalls(path());
    if (!c) {
        ADD_FAILURE() << "call log: " << c.error().what();
        return {};
    }
    return *c;
}

void SimRoot::reset() const {
    // Each step runs only if the one before succeeded, so st ends up holding the first error. The
    // two logs are emptied in either case.
    Status st = sim::installRoot(path(), binDir() + "/macsim");
    if (st) st = sim::saveState(path(), sim::defaultState());
    // Only root can hand the console back to root; otherwise it stays its maker's.
    if (st && ::geteuid() == 0) st = sim::setConsoleUser(path(), 0);
    if (!st) ADD_FAILURE() << "resetting the simulated root: " << st.error().what();
    // truncate() does not create files, so a missing log is reported as a failure too.
    if (::truncate(sim::callLogPath(path()).c_str(), 0) != 0) ADD_FAILURE() << "truncating the call log";
    if (::truncate(sim::openedLogPath(path()).c_str(), 0) != 0) ADD_FAILURE() << "truncating the opened processes";
}

void SimRoot::setConsole(uid_t uid) const {
    Status st = sim::setConsoleUser(path(), uid);
    if (!st) ADD_FAILURE() << st.error().what();
}

void SimRoot::addUser(uid_t uid, const std::string& name, const std::string& home) const {
    Status st = sim::addUser(path(), uid, name, home);
    if (!st) ADD_FAILURE() << st.error().what();
}

void SimRoot::writeScript(const std::string& fixedPath, const std::string& body) const {
    std::string p = host(fixedPath);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // A simulated tool is a link to macsim itself: replace the link, never
    // write through it.
    std::filesystem::remove(p);
    // The interpreter line is added here, so body holds only the commands: "exit 3" becomes a
    // script of two lines.
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
}

const SimRoot& processSimRoot() {
    // The initializer runs once, on the first call, which has to come before anything else asks
    // for platform::root(): the variable must be set by the time the platform reads it.
    static const SimRoot& root = []() -> const SimRoot& {
        static const SimRoot r;  // removed at exit with everything in it
        ::setenv("VELOR_SIM_ROOT", r.path().c_str(), 1);
        // This call also makes the platform read its root now. On a mismatch the process aborts,
        // since going on would let tests work on a different root from the one returned here.
        if (platform::root() != r.path()) {
            std::fprintf(stderr, "the platform's root was read before the test root was set (%s)\n",
                         platform::root().c_str());
            std::abort();
        }
        return r;
    }();
    return root;
}

}  // namespace velor::test
