// The single-instance lock of the application: an exclusive, non-blocking
// flock on "app.lock" in the state folder, held for the life of the process.
// Exactly one of several copies started together takes it.
#pragma once

#include <string>

#include "common/result.h"

namespace velor::app {

inline constexpr const char* kLockFileName = "app.lock";

class AppInstance {
public:
    // Creates the folder (each missing folder with mode 0700; an existing one
    // keeps its mode), opens "app.lock" in it without following a final
    // symbolic link, checks that it is a regular file of this user, and locks
    // it. The error's code is the failing call's errno, EACCES for a lock
    // file of another user or not a regular file, and EWOULDBLOCK when
    // another process holds the lock; its message describes it. On failure
    // nothing is left open.
    static Result<AppInstance> make(const std::string& directory);

    ~AppInstance();  // closes the descriptor, which releases the lock
    AppInstance(AppInstance&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    AppInstance& operator=(AppInstance&& other) noexcept;
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // The open descriptor of the lock file, holding the lock.
    int descriptor() const { return descriptor_; }

private:
    explicit AppInstance(int fd) : descriptor_(fd) {}
    int descriptor_;
};

// Creates path and each missing folder above it with the given mode; existing
// folders are left as they are. The error's code is the errno of the failure.
Status makeFolders(const std::string& path, unsigned mode);

}  // namespace velor::app
