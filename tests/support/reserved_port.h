// A loopback TCP port held for one test. Asking the kernel for a free port and
// letting it go again races every other process on the machine: another test's
// listener, or the local end of anyone's outgoing connection, may take it
// before the test's own server binds it, and that server then fails (or a
// stranger answers in its place). The port stays bound here, with SO_REUSEADDR
// and never listening, for as long as this object lives: the kernel gives it
// to no one else, yet a server of the test that sets SO_REUSEADDR too (the
// engine double, netcore, asio acceptors) can still listen on it, and with
// nothing listening a connection to it is refused.
#pragma once

namespace velor::test {

class ReservedPort {
public:
    ReservedPort();  // a failure to reserve fails the current test
    ~ReservedPort();
    ReservedPort(ReservedPort&& other) noexcept;
    ReservedPort& operator=(ReservedPort&& other) noexcept;
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace velor::test
