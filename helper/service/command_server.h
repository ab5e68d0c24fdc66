// The command socket of the system service: one JSON command and one JSON reply
// per connection, each connection served by its own thread. What a command
// does is helper/service/operations.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/fd.h"
#include "common/result.h"
#include "common/task_threads.h"
#include "common/waitgroup.h"
#include "helper/command.h"

namespace velor {

struct ServiceApp;

struct CommandServerSettings {
    std::string version = kProtocolVersion;
    // How long a connection may take to send its command and get its reply,
    // measured on the process clock (velor::steadyNow()).
    std::chrono::nanoseconds deadline = std::chrono::seconds(90);
    size_t maxCommandBytes = 2 * 1024 * 1024;
    // How often a waiting connection looks at the clock.
    std::chrono::milliseconds pollSlice{50};
    // Limit of a relayed provider call.
    std::chrono::milliseconds centerAPILimit = std::chrono::seconds(50);

    // Open connections. One that finds no room is closed at once, unanswered.
    // Root, the console user and the bound owner draw on a budget of their own,
    // with room for each of the three, so that a flood from anyone else never
    // keeps them out; anyone else can only ever be refused.
    size_t connectionsPerUser = 4;   // anyone else, per user id
    size_t connections = 32;         // anyone else, together
    size_t trustedPerUser = 16;      // root, the console user, the owner: per user id
    size_t trustedConnections = 48;  // the three together
    // Bytes the unfinished commands of each budget may hold together.
    size_t pendingBytes = 8 * 1024 * 1024;
    size_t trustedPendingBytes = 16 * 1024 * 1024;
};

// How a connection of the command socket ended. Every way but `replied` leaves
// the peer without a reply; the connection is closed all the same.
enum class ConnectionEnd {
    replied,
    peerUnknown,  // who is calling could not be read
    noRoom,       // the caller's budget of open connections is spent
    noThread,     // no thread to serve it
    hungUp,       // the peer closed before its command was whole
    readFailed,
    timedOut,     // the deadline passed before the command was whole
    overBudget,   // the unfinished commands' bytes would pass their budget
    badJSON,      // garbage, or nested too deep
    tooLarge,     // past maxCommandBytes
    badCommand,   // a JSON object that is no command
    writeFailed,  // the reply could not be written
};
inline constexpr size_t kConnectionEnds = static_cast<size_t>(ConnectionEnd::writeFailed) + 1;

class CommandServer {
public:
    explicit CommandServer(ServiceApp& app, CommandServerSettings s = {});
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // Replaces a stale socket file, listens and opens the socket to every local user.
    Status listen(const std::string& path);
    // Accepts until close(); each connection gets its own thread. Returns when
    // the listener is closed and every connection has finished.
    void serve();
    // Stops accepting, ends waiting connections and removes the socket file.
    void close();

    // Who owns the console; the real one unless a test sets another.
    std::function<uint32_t()> consoleUID;

    // How many connections have ended the way given, since the server was made.
    size_t ended(ConnectionEnd how) const { return ended_[static_cast<size_t>(how)].load(); }

private:
    // Open connections and the bytes their unfinished commands hold, per budget.
    struct Budget {
        size_t open = 0;
        std::map<uint32_t, size_t> perUser;
        size_t bytes = 0;
    };
    struct Peer {
        uint32_t uid = 0;
        bool trusted = false;
    };
    bool trustedPeer(uint32_t uid);
    Budget& budgetOf(const Peer& p) { return p.trusted ? trusted_ : others_; }
    // Under mu_.
    bool admit(const Peer& p);
    void leave(const Peer& p);
    bool reserve(const Peer& p, size_t bytes);
    void release(const Peer& p, size_t bytes);
    // The one way out of a connection: records how it ended; the accept loop
    // closes it.
    void end(ConnectionEnd how);
    void serveConnection(int fd, const Peer& peer);

    ServiceApp& app_;
    CommandServerSettings settings_;
    std::string path_;
    Fd listener_;
    std::mutex mu_;
    bool closed_ = false;
    std::set<int> open_;
    Budget others_, trusted_;
    std::array<std::atomic<size_t>, kConnectionEnds> ended_{};
    WaitGroup connections_;
    // Each connection on a thread of its own, kept for a later one. Last, so
    // its threads are gone before anything they touch.
    TaskThreads threads_;
};

}  // namespace velor
