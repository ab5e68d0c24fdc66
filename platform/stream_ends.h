// The two ends of a connected TCP socket, for both sides of the seam when they
// look the socket up in the system's tables.
#pragma once

#include <sys/socket.h>

#include <optional>

namespace velor::platform {

struct StreamEnds {
    sockaddr_storage near{};  // this socket's own address
    sockaddr_storage far{};   // its peer's, of the same family
};

// The ends of fd when it is a connected stream socket of one address family;
// nothing for any other descriptor.
std::optional<StreamEnds> connectedStreamEnds(int fd);

}  // namespace velor::platform
