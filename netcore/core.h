// The running engine's shared state, for the engine's own sources only: it pulls
// in Asio, so nothing outside netcore/ includes it. Everything runs on one
// io_context thread, so this state needs no locks.
#pragma once

#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "netcore/config.h"
#include "netcore/log.h"
#include "netcore/router.h"

namespace velor::netcore {

namespace asio = boost::asio;

// Compares a secret a client sent with ours in time that depends on the
// length only: the length leaks, the content does not.
inline bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// SOCKS5 reply codes, which also classify every dial failure.
enum class Reply : uint8_t { ok = 0, general = 1, notAllowed = 2, netUnreachable = 3, hostUnreachable = 4, refused = 5, ttl = 6 };

struct Dialed {
    std::unique_ptr<tcp::socket> sock;
    std::string outbound;  // the outbound that carries it (a selector's member)
    std::string via;       // the selector it went through, or empty
    Reply reply = Reply::ok;
    std::string error;
};

class Core;

// One carried connection: the client's socket and the far one. Closing it ends
// both directions at once (selector switches, stop).
struct Conn {
    Conn(Core& core, tcp::socket client);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    void close();

    Core& core;
    tcp::socket client;
    std::unique_ptr<tcp::socket> upstream;
    std::string inbound, outbound, via;
    bool closed = false;
};

class Core {
public:
    Core(Config c, bool testRelay);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Owned through a pointer so that the destructor can end every pending
    // coroutine (and the connections they hold) while the rest still exists.
    std::unique_ptr<asio::io_context> ioOwner = std::make_unique<asio::io_context>();
    asio::io_context& io = *ioOwner;
    Config cfg;
    Router router;
    bool testRelay;
    Logger log;
    std::map<std::string, std::string> selected;  // selector tag -> member in force
    std::string cachePath;                        // where switches are kept; empty without a cache file
    std::set<Conn*> conns;
    uint64_t up = 0, down = 0;  // bytes carried since start, client to far side and back
    bool stopping = false;

    // Opens a connection to host:port through the outbound `tag`.
    awaitable<Dialed> dial(const std::string& tag, const std::string& host, int port);
    // Addresses for a name, by the document's DNS or, without one, the system's resolver.
    awaitable<Result<std::vector<IpAddr>>> resolve(const std::string& host);
    // One DNS message exchanged with a configured server (through its detour).
    awaitable<Result<std::string>> dnsExchange(const std::string& serverTag, const std::string& query);
    awaitable<Result<std::vector<IpAddr>>> dnsResolve(const std::string& serverTag, const std::string& name);
    // Answers DNS-over-TCP messages on a hijacked connection; `pre` holds bytes already read.
    awaitable<void> serveDnsStream(std::shared_ptr<Conn> c, std::string pre);

    // Switches a selector; "" on success, else "selector" or "member" for what was unknown.
    std::string select(const std::string& selector, const std::string& member);

    // Binds every listener; listens on all of them with the waited-on one last.
    Status openListeners();
    void stop();

    // Splices both directions of a connection until both ends are done.
    awaitable<void> carry(std::shared_ptr<Conn> c, std::string toUpstream);

private:
    awaitable<Dialed> dialDirect(const Outbound& ob, const std::string& host, int port);
    awaitable<Dialed> dialRelay(const Outbound& ob, const std::string& host, int port);
    awaitable<Result<std::unique_ptr<tcp::socket>>> connectTcp(const std::string& host, int port, const std::string& bindInterface,
                                                                Reply& reply);
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
};

// A deadline for a pending operation: when it passes, `onTimeout` (closing a
// socket) cuts the operation short. Cancelled when dropped; a handler already
// queued then does nothing, so the socket it names may be gone by then.
class Deadline {
public:
    template <class F>
    Deadline(asio::io_context& io, std::chrono::milliseconds d, F onTimeout)
        : timer_(std::make_shared<asio::steady_timer>(io, d)), live_(std::make_shared<bool>(true)) {
        timer_->async_wait([live = live_, onTimeout](const boost::system::error_code& ec) {
            if (!ec && *live) onTimeout();
        });
    }
    ~Deadline() { cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    void cancel() {
        *live_ = false;
        timer_->cancel();
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> live_;
};

void startInbound(Core& core, const Inbound& in, tcp::acceptor& acc);
void startApi(Core& core, tcp::acceptor& acc);

// Text for a socket error in the lowercase wording the system uses.
std::string errText(const boost::system::error_code& ec);
Reply replyFor(const boost::system::error_code& ec);

}  // namespace velor::netcore
