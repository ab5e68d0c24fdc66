// Unix stream sockets named by a file path, the one way every local exchange of
// the service, the user helper and the application listens, accepts and
// connects. Failures come back as the step that failed and its errno, so that
// each socket keeps the words its callers have always been shown.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "common/clock.h"
#include "common/fd.h"

namespace velor {

// The address of path; false when the path does not fit, its terminator
// included (the address is then left zeroed but for the family).
bool fillAddress(sockaddr_un& a, const std::string& path);

enum class LocalStep {
    none,
    address,  // the path does not fit in an address (code ENAMETOOLONG)
    remove,   // what stood at the path could not be removed
    socket,
    bind,
    chmod,
    listen,
    connect,
};

// A descriptor, or the step that failed and its errno.
struct LocalSocket {
    Fd fd;
    LocalStep failed = LocalStep::none;
    int code = 0;
    explicit operator bool() const { return fd.open(); }
};

struct LocalListenOptions {
    mode_t mode = 0600;  // set on the socket file once it is bound
    int backlog = 128;
    // Remove whatever stands at the path first (a socket left by a server that
    // is gone, a file, a link); none there is fine. Otherwise anything at the
    // path makes the bind fail.
    bool replace = false;
    // Bind under the file creation mask 077, so the file never has a wider
    // mode for a moment. The mask is the whole process's.
    bool ownerOnlyBind = false;
};

// Binds a close-on-exec stream socket to path, sets its mode and listens. A
// failure after the bind leaves the socket file for the caller to deal with.
LocalSocket listenLocal(const std::string& path, const LocalListenOptions& options);

// The next connection on listener, close-on-exec; closed with errno set when
// accept fails.
Fd acceptLocal(int listener);

enum class FullBacklog {
    retry,   // try again every 10 ms until the deadline, then fail with EAGAIN
    report,  // fail at once with EAGAIN: somebody listens there but has no room
};

// A non-blocking, close-on-exec stream socket connected to path by deadline,
// as the clock c counts time. A connect that is under way is waited for with
// poll; one that has not finished by the deadline fails with ETIMEDOUT.
LocalSocket connectLocal(const std::string& path, MonoTime deadline, FullBacklog full = FullBacklog::retry,
                         Clock& c = clock());

}  // namespace velor
