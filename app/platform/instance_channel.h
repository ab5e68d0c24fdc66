// The instance channel: how a second copy of the application reaches the copy
// that runs for the same user. This machine keeps no list of running
// applications to ask, and opening a velor:// link starts a new process; so
// the running copy serves a Unix socket in the state folder, and a new copy
// asks it to come forward and hands it the links of its command line.
//
// The socket is the owner's alone (mode 0600) and the server talks only to
// peers of its own user id; the sender checks the server's user id too, so a
// link never goes to another user's process. One message per connection, of
// bounded size and read within a bounded time, answered with one line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace velor::app {

inline constexpr const char* kInstanceSocketName = "app.sock";
// Bounds of one hand-over: the whole message and the number of links in it.
inline constexpr size_t kMaxHandOverBytes = 64 * 1024;
inline constexpr size_t kMaxHandedURLs = 32;
// How long the server waits for one sender's message.
inline constexpr std::chrono::milliseconds kHandOverReadLimit{2000};

// One hand-over: {"identifier": ..., "urls": [...]}.
struct HandOverMessage {
    std::string identifier;
    std::vector<std::string> urls;
};
// With as many links as the bounds allow, in their order; a link that does
// not fit is left out and later ones still go.
std::string encodeHandOver(const std::string& identifier, const std::vector<std::string>& urls);
// One JSON object with a text identifier and at most kMaxHandedURLs text links.
Result<HandOverMessage> decodeHandOver(const std::string& text);

// The copy that holds the lock serves the channel from a thread of its own.
class InstanceServer {
public:
    // Called on the server's thread once per hand-over, with the links in the
    // order given (empty: come forward, nothing to open). The server answers
    // the sender after the call returns.
    using Handler = std::function<void(std::vector<std::string> urls)>;

    // Listens on "app.sock" in folder, replacing a file left by a copy that
    // ended without removing it (the caller holds the lock, so no other copy
    // serves there). Only senders whose bundle identifier equals identifier
    // are answered as this application.
    static Result<std::unique_ptr<InstanceServer>> listen(const std::string& folder, std::string identifier,
                                                          Handler handler);
    ~InstanceServer();  // stops serving and removes the socket file
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    const std::string& path() const { return path_; }

private:
    InstanceServer() = default;
    void serve();
    void answer(int fd);

    std::string path_, identifier_;
    Handler handler_;
    Fd listener_;
    Fd wakeRead_, wakeWrite_;
    std::thread thread_;
};

// Hands the links to the copy serving in folder, if it is of this user and
// of the same bundle identifier. True when that copy took them; false when
// nobody serves, the server is another user's or another application's, or
// no answer came within limit. Links past the bounds are left out.
bool handOver(const std::string& folder, const std::string& identifier, const std::vector<std::string>& urls,
              std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace velor::app
