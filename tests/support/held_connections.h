// Many connections to a Unix socket or a loopback TCP port, held open by a
// child process that runs as another user: what a local user flooding a
// server looks like.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velor::test {

class HeldConnections {
public:
    // Connects count times to path as uid (giving up on connects after
    // connectLimit), sends bytes on each, keeps sending what is left as the
    // server reads, and holds them all until destroyed.
    HeldConnections(uid_t uid, const std::string& path, size_t count, std::string bytes = "",
                    std::chrono::milliseconds connectLimit = std::chrono::seconds(10));
    // The same to 127.0.0.1:port; a receiveBuffer above zero is set on each
    // socket before it connects (a peer that reads nothing and gives little
    // room fills the server's writes soon).
    HeldConnections(uid_t uid, uint16_t port, size_t count, std::string bytes = "",
                    std::chrono::milliseconds connectLimit = std::chrono::seconds(10), int receiveBuffer = 0);
    ~HeldConnections();  // kills and reaps the child
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // How many connects succeeded.
    size_t connected() const { return connected_; }
    // How many of the connections the server has closed by now.
    size_t closedByServer();
    // Waits, within limit, until the server has closed at least n; the count then.
    size_t waitClosed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void start(uid_t uid, const void* addr, unsigned addrLen, size_t count, const std::string& bytes,
               std::chrono::milliseconds connectLimit, int receiveBuffer = 0);

    pid_t pid_ = -1;
    int ask_ = -1, answer_ = -1;
    size_t connected_ = 0;
};

}  // namespace velor::test
