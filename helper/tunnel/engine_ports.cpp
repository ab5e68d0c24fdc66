// Who is at the other end of the engine's loopback ports, asked before the
// engine's secret goes there.
#include <cerrno>
#include <vector>

#include <unistd.h>

#include "common/errors.h"
#include "helper/tunnel/engine.h"
#include "platform/platform.h"

namespace velor {

namespace {

// The engine leads a process group of its own, and what it starts stays in it
// unless it moves them; a process of another user cannot join that group.
bool ofEngine(pid_t listener, pid_t engine) { return listener == engine || ::getpgid(listener) == engine; }

}  // namespace

std::string portTakenText(int port) { return "локальный порт " + std::to_string(port) + " занят другой программой"; }

Result<std::vector<portHolder>> holdersOfPorts(const std::vector<int>& ports, const engineHolder& engine) {
    std::vector<uint16_t> asked;
    for (int port : ports) {
        if (port <= 0 || port > 65535) return fail("неверный порт " + std::to_string(port));
        asked.push_back(static_cast<uint16_t>(port));
    }
    auto listeners = platform::loopbackListeners(asked);
    if (!listeners) return fail(listeners.error());
    if (listeners->size() != asked.size()) return fail("socket tables: answer for other ports than asked");
    std::vector<portHolder> holders;
    for (const auto& owners : *listeners) {
        portHolder h = owners.empty() ? portHolder::nobody : portHolder::engine;
        for (const auto& l : owners) {
            // Another process of the same user is not the engine either; a process
            // the system does not show is judged by its user alone.
            if (l.uid != engine.uid || (engine.pid > 0 && l.pid && !ofEngine(*l.pid, engine.pid))) {
                h = portHolder::another;
                break;
            }
        }
        holders.push_back(h);
    }
    return holders;
}

Result<portHolder> holderOfPort(int port, const engineHolder& engine) {
    auto holders = holdersOfPorts({port}, engine);
    if (!holders) return fail(holders.error());
    return holders->front();
}

Status vouchEngineConnection(int fd, int port, const engineHolder& engine) {
    // The user of the socket that took this very connection: no listener that
    // came and went since can stand in for it.
    auto peer = platform::loopbackPeerUID(fd);
    if (!peer) return fail(peer.error());
    if (*peer != engine.uid) return fail(portTakenText(port));
    auto holder = holderOfPort(port, engine);
    if (!holder) return fail(holder.error());
    switch (*holder) {
        case portHolder::engine: return {};
        case portHolder::another: return fail(portTakenText(port));
        case portHolder::nobody: break;
    }
    return fail(errnoText(ECONNREFUSED), ECONNREFUSED);
}

}  // namespace velor
