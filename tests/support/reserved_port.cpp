/*
 * Binds a TCP socket to the loopback address with port 0, reads back the number the kernel chose
 * and keeps the descriptor open, so the binding lasts as long as the object. A move hands over
 * descriptor and number together; -1 and 0 mean that nothing is held.
 */
#include "tests/support/reserved_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace velor::test {

ReservedPort::ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The option has to be set before bind to count for it. sin_port is still 0 at the bind, which
    // asks for any free port; getsockname then overwrites sa with the real one.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ADD_FAILURE() << "no loopback port to reserve: " << std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(sa.sin_port);
}

ReservedPort::~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
    if (this != &other) {
        // The port held so far is given up before the other one is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

}  // namespace velor::test
