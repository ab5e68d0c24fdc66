/*
 * Runs a TCP relay with optional probe and echo listeners, and separately a small UDP DNS
 * responder, as Asio coroutines on one thread per object. start() opens the sockets and queues the
 * loops before that thread exists, so a failed bind comes back as an error with nothing running. A
 * relay connection passes from acceptLoop to serveRelay, which asks dialTarget where to connect
 * and then leaves the traffic to two pump coroutines, one for each direction. Test threads read
 * the results meanwhile, so the counters are atomic and the last target is guarded by a mutex.
 */
#include "tests/support/testnode/testnode.h"

#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "netcore/dnsmsg.h"
#include "netcore/netaddr.h"
#include "netcore/relay.h"

namespace velor::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// Copies one direction until reading or writing fails. End of stream is passed on as a half-close,
// so the opposite direction can still finish; another error closes both sockets, which ends the
// opposite pump too. The shared pointers keep the sockets alive until the last pump is done, and
// both may name the same socket, as in serveEcho.
awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> buf(256 * 1024);
    error_code ec;
    while (true) {
        size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        // The next read waits for this write, so buf is not overwritten while it is being sent and
        // a slow receiver holds back the sender.
        co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
    }
    if (ec == asio::error::eof) {
        to->shutdown(tcp::socket::shutdown_send, ec);
    } else {
        from->close(ec);
        to->close(ec);
    }
}

// Takes a numeric address only, because make_address does not resolve names. Each step runs only
// while ec is clear, so the message reports the first step that failed.
Result<std::unique_ptr<tcp::acceptor>> listenOn(asio::io_context& io, const std::string& host, int port) {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail("bad address " + host);
    auto acc = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acc->open(ep.protocol(), ec);
    // Must come before bind. It lets a restarted node take its port again while old connections
    // still linger in TIME_WAIT.
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen " + host + ":" + std::to_string(port) + ": " + ec.message());
    return acc;
}

}  // namespace

// The order of the members matters: io comes before the acceptors, so they are destroyed while
// their io_context still exists, and the thread comes last, so it is joined before the rest goes.
struct TestNode::Impl {
    TestNodeOptions opt;
    asio::io_context io;
    std::unique_ptr<tcp::acceptor> relay, probe;
    std::vector<std::unique_ptr<tcp::acceptor>> echo;
    std::atomic<uint64_t> relayed{0}, refused{0}, probes{0};
    mutable std::mutex mu;
    std::string lastTarget;
    std::jthread thread;

    // The node reaches only its own loopback, or what the test redirected.
    std::string dialTarget(const std::string& host, int port) const {
        std::string key = host + ":" + std::to_string(port);
        auto it = opt.redirects.find(key);
        if (it != opt.redirects.end()) return it->second;
        if (host == "localhost") return "127.0.0.1:" + std::to_string(port);
        auto ip = netcore::IpAddr::parse(host);
        if (ip && !ip->v6 && ip->bytes[0] == 127) return key;
        // Only the spelling "::1" is accepted for IPv6. The brackets keep the address's colons
        // apart from the one before the port.
        if (ip && ip->v6 && host == "::1") return "[::1]:" + std::to_string(port);
        return {};
    }

    // Reads one request, checks its credential, dials the target and answers with a single status
    // byte before payload flows. An early return drops the last reference to the socket, which
    // closes the connection.
    awaitable<void> serveRelay(std::shared_ptr<tcp::socket> s) {
        std::string buf;
        error_code ec;
        std::optional<netcore::RelayRequest> req;
        while (true) {
            char tmp[1024];
            size_t n = co_await s->async_read_some(asio::buffer(tmp), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            buf.append(tmp, n);
            size_t used = 0;
            req = netcore::decodeRelayRequest(buf, used);
            if (req) {
                // Bytes after the request are payload the client sent without waiting for the
                // status. They stay in buf and go to the far side ahead of what the pump reads
                // later.
                buf.erase(0, used);
                break;
            }
            // When no request was decoded, used still at 0 means that more bytes are needed. A
            // non-zero used, or more than 70000 bytes without a complete request, is answered as
            // malformed.
            if (used > 0 || buf.size() > 70000) {
                uint8_t st = netcore::relayMalformed;
                co_await asio::async_write(*s, asio::buffer(&st, 1), asio::redirect_error(use_awaitable, ec));
                co_return;
            }
        }
        {
            // Recorded before the credential check, so a refused request also shows up in
            // lastTarget().
            std::lock_guard lk(mu);
            lastTarget = req->host + ":" + std::to_string(req->port);
        }
        // The match is exact, and an empty credential list refuses each request.
        bool known = false;
        for (const auto& c : opt.credentials) known = known || c == req->credential;
        if (!known) {
            ++refused;
            uint8_t st = netcore::relayBadCredential;
            co_await asio::async_write(*s, asio::buffer(&st, 1), asio::redirect_error(use_awaitable, ec));
            co_return;
        }
        std::string target = dialTarget(req->host, req->port);
        std::string host;
        int port = 0;
        auto far = std::make_shared<tcp::socket>(io);
        bool ok = !target.empty() && netcore::splitHostPort(target, host, port);
        if (ok) {
            // The target must be numeric here as well: a redirect to a host name ends as
            // relayConnectFailed.
            auto addr = asio::ip::make_address(host, ec);
            if (!ec) co_await far->async_connect(tcp::endpoint(addr, static_cast<unsigned short>(port)), asio::redirect_error(use_awaitable, ec));
            ok = !ec;
        }
        uint8_t st = ok ? netcore::relayOk : netcore::relayConnectFailed;
        co_await asio::async_write(*s, asio::buffer(&st, 1), asio::redirect_error(use_awaitable, ec));
        if (!ok || ec) co_return;
        ++relayed;
        if (!buf.empty()) co_await asio::async_write(*far, asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        // One direction gets a coroutine of its own and the other continues in this one. Both hold
        // the two sockets, so either may finish first.
        asio::co_spawn(io, pump(s, far), asio::detached);
        co_await pump(far, s);
    }

    // Answers 204 whatever the method and path. A head that does not end within 16384 bytes makes
    // the read fail, and the connection closes without an answer.
    awaitable<void> serveProbe(std::shared_ptr<tcp::socket> s) {
        std::string head;
        error_code ec;
        co_await asio::async_read_until(*s, asio::dynamic_buffer(head, 16384), "\r\n\r\n", asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        ++probes;
        std::string answer = "HTTP/1.1 204 No Content\r\nX-Node: " + opt.name + "\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(*s, asio::buffer(answer), asio::redirect_error(use_awaitable, ec));
        s->shutdown(tcp::socket::shutdown_send, ec);
    }

    // The name goes out before anything is read, so a client can tell which node it reached
    // without sending a byte.
    awaitable<void> serveEcho(std::shared_ptr<tcp::socket> s) {
        error_code ec;
        std::string hello = opt.name + "\n";
        co_await asio::async_write(*s, asio::buffer(hello), asio::redirect_error(use_awaitable, ec));
        co_await pump(s, s);
    }

    // Gives each connection its own coroutine, so a slow client does not delay the next accept.
    // The acceptor is held by reference and has to outlive the loop; Impl owns it for that reason.
    // A failed accept ends the loop.
    template <class F>
    awaitable<void> acceptLoop(tcp::acceptor& acc, F serve) {
        while (true) {
            error_code ec;
            auto s = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::redirect_error(use_awaitable, ec)));
            if (ec) co_return;
            asio::co_spawn(io, serve(s), asio::detached);
        }
    }
};

TestNode::TestNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() has to come first: it makes run() return, and assigning an empty jthread then joins the
// old thread. The thread function takes no stop token, so joining alone would wait forever.
TestNode::~TestNode() {
    impl_->io.stop();
    impl_->thread = {};
}

// An early error return destroys impl while no thread exists yet, which also releases the ports
// already opened.
Result<std::unique_ptr<TestNode>> TestNode::start(const TestNodeOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->opt = options;
    auto relay = listenOn(impl->io, options.relayListen, options.relayPort);
    if (!relay) return relay.error();
    impl->relay = std::move(*relay);
    if (options.probe) {
        auto probe = listenOn(impl->io, options.probeListen, options.probePort);
        if (!probe) return probe.error();
        impl->probe = std::move(*probe);
    }
    for (int port : options.echoPorts) {
        auto e = listenOn(impl->io, "127.0.0.1", port);
        if (!e) return e.error();
        impl->echo.push_back(std::move(*e));
    }
    // Stays valid after impl is moved into the TestNode, because only the owning pointer moves and
    // not the object.
    Impl* p = impl.get();
    for (auto& e : p->echo) asio::co_spawn(p->io, p->acceptLoop(*e, [p](auto s) { return p->serveEcho(s); }), asio::detached);
    asio::co_spawn(p->io, p->acceptLoop(*p->relay, [p](auto s) { return p->serveRelay(s); }), asio::detached);
    if (p->probe) asio::co_spawn(p->io, p->acceptLoop(*p->probe, [p](auto s) { return p->serveProbe(s); }), asio::detached);
    // Started after the loops are queued, since run() returns at once on an io_context without
    // work.
    p->thread = std::jthread([p] { p->io.run(); });
    return std::unique_ptr<TestNode>(new TestNode(std::move(impl)));
}

int TestNode::relayPort() const { return impl_->relay->local_endpoint().port(); }
int TestNode::probePort() const { return impl_->probe ? impl_->probe->local_endpoint().port() : 0; }
uint64_t TestNode::relayed() const { return impl_->relayed; }
uint64_t TestNode::refusedCredential() const { return impl_->refused; }
uint64_t TestNode::probesAnswered() const { return impl_->probes; }
std::string TestNode::lastTarget() const {
    std::lock_guard lk(impl_->mu);
    return impl_->lastTarget;
}

struct TestDns::Impl {
    asio::io_context io;
    std::unique_ptr<asio::ip::udp::socket> sock;
    std::map<std::string, std::string> names;
    std::atomic<uint64_t> queries{0};
    std::jthread thread;

    // Handles one datagram at a time, so buf can be reused. Names are lowered before the lookup
    // because DNS ignores case: a query for "Node.Test" finds the key "node.test", and the keys
    // themselves must be in lower case.
    awaitable<void> loop() {
        std::string buf(4096, '\0');
        while (true) {
            error_code ec;
            asio::ip::udp::endpoint from;
            size_t n = co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            ++queries;
            std::string query = buf.substr(0, n), answer;
            auto q = netcore::parseQuestion(query);
            std::string name = q ? q->name : "";
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            auto it = names.find(name);
            // The numbers are DNS response codes: 1 reports a question that could not be read, 3 a
            // name that does not exist.
            if (!q) answer = netcore::emptyReply(query, 1);
            else if (it == names.end()) answer = netcore::emptyReply(query, 3);
            else answer = netcore::addressReply(query, {*netcore::IpAddr::parse(it->second)});
            co_await sock->async_send_to(asio::buffer(answer), from, asio::redirect_error(use_awaitable, ec));
        }
    }
};

TestDns::TestDns(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stops the loop before joining, as ~TestNode does.
TestDns::~TestDns() {
    impl_->io.stop();
    impl_->thread = {};
}

Result<std::unique_ptr<TestDns>> TestDns::start(const std::string& listen, int port, std::map<std::string, std::string> names) {
    auto impl = std::make_unique<Impl>();
    // Filled before the thread starts and only read afterwards, so the map needs no lock.
    impl->names = std::move(names);
    error_code ec;
    auto addr = asio::ip::make_address(listen, ec);
    if (ec) return fail("bad address " + listen);
    asio::ip::udp::endpoint ep(addr, static_cast<unsigned short>(port));
    impl->sock = std::make_unique<asio::ip::udp::socket>(impl->io);
    impl->sock->open(ep.protocol(), ec);
    if (!ec) impl->sock->bind(ep, ec);
    if (ec) return fail("dns listen " + listen + ":" + std::to_string(port) + ": " + ec.message());
    Impl* p = impl.get();
    asio::co_spawn(p->io, p->loop(), asio::detached);
    p->thread = std::jthread([p] { p->io.run(); });
    return std::unique_ptr<TestDns>(new TestDns(std::move(impl)));
}

int TestDns::port() const { return impl_->sock->local_endpoint().port(); }
uint64_t TestDns::queries() const { return impl_->queries; }

}  // namespace velor::test
