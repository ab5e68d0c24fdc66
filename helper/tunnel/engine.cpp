/*
 * Covers the launch of an engine: its document goes to a private file, its process starts with a
 * config path, and a polling wait reports when its first port answers. The wait does not rest on a
 * bare connect: the socket tables must first name the engine as the listener.
 */
#include "helper/tunnel/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/clock.h"
#include "common/errors.h"
#include "helper/tunnel/child.h"

namespace velor {

namespace {

// One TCP connect to 127.0.0.1:port, at most limit long.
bool dialLoopback(int port, std::chrono::milliseconds limit) {
    // Non-blocking, so connect() returns at once and poll() below enforces the limit.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

Status writeEngineDocument(const std::string& path, const std::string& document) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(lastSysError("open", path));
    bool ok = ::write(fd, document.data(), document.size()) == ssize_t(document.size());
    int err = errno;
    // The first error is the one reported: a failed close counts only after a full write.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return fail(sysError("write", path, err));
    return {};
}

Status waitEnginePorts(const std::vector<int>& ports, const engineHolder& engine, std::chrono::milliseconds limit,
                       std::stop_token stop) {
    const MonoTime deadline = steadyNow() + limit;
    // An empty list skips the loop and fails, which also keeps front() valid below.
    while (!ports.empty() && steadyNow() < deadline && !stop.stop_requested()) {
        // One reading of the tables answers for every port.
        auto holders = holdersOfPorts(ports, engine);
        // Unreadable tables end the wait at once instead of being retried.
        if (!holders) return fail(holders.error());
        for (size_t i = 0; i < ports.size(); ++i)
            if ((*holders)[i] == portHolder::another) return fail(portTakenText(ports[i]));
        // Only the first port has to answer; the others just must not be taken by another program.
        if (holders->front() == portHolder::engine && dialLoopback(ports.front(), std::chrono::seconds(1))) return {};
        if (!sleepFor(std::chrono::milliseconds(150), stop)) break;
    }
    return fail("канал не поднялся");
}

Status waitPort(int port, std::chrono::milliseconds limit, std::stop_token stop) {
    return waitEnginePorts({port}, ownEngine(), limit, std::move(stop));
}

Result<Child> spawnEngineChild(const std::string& path, const std::string& config) {
    ChildSpec spec;
    spec.path = path;
    spec.args = {"run", "-c", config};
    spec.pipeOutput = true;
    spec.mergeError = true;
    return spawnChild(spec);
}

}  // namespace velor
