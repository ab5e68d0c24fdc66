// A program of another local user that listens on a loopback port before its
// owner does and keeps whatever is sent to it: what takes a fixed port first
// looks like. It runs in a child process as that user, accepts every
// connection and reads it, and tells what it got when it is finished.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velor::test {

// How a squatter listens, beyond a plain listener on 127.0.0.1: ways any user may ask for.
struct SquatKind {
    bool anyAddress = false;        // on 0.0.0.0
    bool onLoopbackDevice = false;  // bound to the device "lo" (SO_BINDTODEVICE)
    bool deferAccept = false;       // TCP_DEFER_ACCEPT: a connection is queued only once data comes
};

class PortSquatter {
public:
    using Kind = SquatKind;

    // Listens on 127.0.0.1:port (0: a free port) as uid; a failure shows as port() 0.
    PortSquatter(uid_t uid, uint16_t port = 0, Kind kind = {});
    ~PortSquatter();  // finishes it when still running
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    struct Haul {
        size_t accepted = 0;  // connections it took
        std::string bytes;    // what they carried, in arrival order (the first 64 KiB)
    };
    // Ends it (its listener with it) and says what it got.
    Haul finish();

private:
    pid_t pid_ = -1;
    int stop_ = -1, result_ = -1;
    uint16_t port_ = 0;
    bool finished_ = false;
    Haul haul_;
};

}  // namespace velor::test
