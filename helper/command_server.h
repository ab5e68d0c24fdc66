// The command socket of the system service: one JSON command and one JSON reply
// per connection, each connection served by its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/result.h"
#include "common/waitgroup.h"
#include "helper/command.h"

namespace velor {

struct App;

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
};

// Runs one command from peer and builds its reply (authorization, the
// operation, the journal lines). Takes commandMu for every op but "status", and
// asks who owns the console once it holds it.
Reply runCommand(App& app, uint32_t peer, const std::function<uint32_t()>& console, const Command& cmd,
                 const CommandServerSettings& s);

// The status reply for peer.
Reply daemonStatus(App& app, uint32_t peer, uint32_t console, const std::string& version);

// The engine document for a "start" command, after its checks; stores the
// command's secret as the engine secret. The caller holds commandMu.
Result<std::string> daemonEngineConfig(App& app, const Command& cmd);

class CommandServer {
public:
    explicit CommandServer(App& app, CommandServerSettings s = {});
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

private:
    void serveConnection(int fd);

    App& app_;
    CommandServerSettings settings_;
    std::string path_;
    int listenFD_ = -1;
    std::mutex mu_;
    bool closed_ = false;
    std::set<int> open_;
    WaitGroup connections_;
};

}  // namespace velor
