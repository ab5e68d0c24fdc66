/*
 * Asks the kernel for both ends of a socket and yields them only for a connected stream whose ends
 * share one family.
 */
#include "platform/stream_ends.h"

namespace velor::platform {

std::optional<StreamEnds> connectedStreamEnds(int fd) {
    StreamEnds e;
    socklen_t nearLen = sizeof e.near, farLen = sizeof e.far;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.near), &nearLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.far), &farLen) != 0 || e.near.ss_family != e.far.ss_family)
        return std::nullopt;
    // A datagram socket can have a peer too, so getpeername alone proves no stream.
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM) return std::nullopt;
    return e;
}

}  // namespace velor::platform
