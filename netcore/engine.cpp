/*
 * Runs the engine from the command line to shutdown and relays the bytes of established
 * connections. run() loads the configuration, builds a Core, opens the listeners and then stays in
 * the io loop until a signal calls stop(). Core holds the shared state: the selectors' choices,
 * the traffic counters and the set of live Conn objects, which enter and leave that set by
 * themselves so that select() and stop() can close them. carry() runs one pump per direction, and
 * a pump moves data through a kernel pipe or, without one, through a buffer.
 */
#include "netcore/engine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "netcore/cache.h"
#include "netcore/core.h"
#include "netcore/relay.h"

#ifndef NETCORE_VERSION
#define NETCORE_VERSION "0.0.0"
#endif

namespace velor::netcore {

namespace {

// Allocated once per direction, and only when copyLoop stands in for the pipe.
constexpr size_t kCopyBuffer = 256 * 1024;
// What one splice moves at most. Bulk relaying is bound by the kernel's work
// per move, and on a busy machine moves of up to a megabyte cost it a fifth
// less per byte than moves of a quarter; a megabyte is also the most pipe an
// unprivileged process may ask for (a smaller one still works, in smaller moves).
constexpr size_t kPipeBytes = 1024 * 1024;

// Moves bytes kernel-side (socket -> pipe -> socket) so that the engine adds no
// copy through its own memory; falls back to a buffer when no pipe can be had.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // On failure both descriptors are -1, so ok() turns false and the destructor closes
        // nothing.
        if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
        else ::fcntl(fd[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    }
    ~Pipe() {
        if (fd[0] >= 0) ::close(fd[0]);
        if (fd[1] >= 0) ::close(fd[1]);
    }
    bool ok() const { return fd[0] >= 0; }
};

// Each round fills the pipe from one socket and empties it completely into the other before
// reading again. The pipe is therefore empty at the first splice, and EAGAIN there means that the
// source has no data, not that the pipe is full. The loop ends with eof, a system error, or
// operation_aborted once the Conn is closed; it never returns success.
awaitable<boost::system::error_code> spliceLoop(std::shared_ptr<Conn> c, tcp::socket& from, tcp::socket& to, uint64_t& counter, Pipe& p) {
    boost::system::error_code ec;
    // splice is called on the bare descriptors, past Asio. On a blocking socket it could stall the
    // thread that runs the io loop.
    from.native_non_blocking(true, ec);
    to.native_non_blocking(true, ec);
    while (!c->closed) {
        ssize_t n = ::splice(from.native_handle(), nullptr, p.fd[1], nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        // Zero means that the peer has finished sending. Nothing is lost, because the previous
        // round has drained the pipe.
        if (n == 0) co_return asio::error::eof;
        if (n < 0) {
            if (errno != EAGAIN) co_return boost::system::error_code(errno, boost::system::system_category());
            co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return ec;
            continue;
        }
        size_t inPipe = static_cast<size_t>(n);
        while (inPipe > 0) {
            // The receiver may take only part. If 1024 KiB are in the pipe and 300 go through,
            // inPipe falls to 724 KiB and the loop waits for room to send more.
            ssize_t m = ::splice(p.fd[0], nullptr, to.native_handle(), nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m < 0) {
                if (errno != EAGAIN) co_return boost::system::error_code(errno, boost::system::system_category());
                co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
                if (ec) co_return ec;
                continue;
            }
            inPipe -= static_cast<size_t>(m);
            counter += static_cast<uint64_t>(m);
        }
    }
    co_return asio::error::operation_aborted;
}

// Same contract as spliceLoop. The next read waits for the write to finish, so a slow receiver
// holds the sender back and one buffer is enough.
awaitable<boost::system::error_code> copyLoop(std::shared_ptr<Conn> c, tcp::socket& from, tcp::socket& to, uint64_t& counter) {
    std::vector<char> buf(kCopyBuffer);
    boost::system::error_code ec;
    while (!c->closed) {
        size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        counter += n;
    }
    co_return asio::error::operation_aborted;
}

// Carries one direction and then settles the end of the connection with its twin through left,
// which starts at 2.
awaitable<void> pump(std::shared_ptr<Conn> c, tcp::socket& from, tcp::socket& to, uint64_t& counter, std::shared_ptr<int> left) {
    boost::system::error_code ec;
    {
        Pipe p;
        ec = p.ok() ? co_await spliceLoop(c, from, to, counter, p) : co_await copyLoop(c, from, to, counter);
    }
    if (ec == asio::error::eof && !c->closed) {
        // Half close: the other direction may still be talking.
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        // The first direction to reach its end takes the count from 2 to 1 and just passes the end
        // of data on; the second takes it to 0 and closes the connection.
        if (--*left == 0) c->close();
    } else {
        // An error in one direction closes both sockets, which also ends the other pump.
        c->close();
    }
}

}  // namespace

// The set holds raw pointers without owning them. The destructor removes the entry, so a pointer
// found in conns belongs to a live object.
Conn::Conn(Core& core, tcp::socket s) : core(core), client(std::move(s)) { core.conns.insert(this); }
Conn::~Conn() { core.conns.erase(this); }

// May be called repeatedly and from anywhere on the io loop. Closing the sockets makes pending
// operations fail, so the coroutines finish and let go of their shared pointers; the object leaves
// conns only then.
void Conn::close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    // There is no upstream during the handshake or on a hijacked DNS stream.
    if (upstream) upstream->close(ignored);
}

// The router is built from the member cfg, not from c, which has been moved from by then.
Core::Core(Config c, bool relay) : cfg(std::move(c)), router(cfg), testRelay(relay) {
    log.configure(cfg.logLevel, cfg.logTimestamp);
    // Without a default the first member is used, which requires a non-empty member list.
    for (const auto& o : cfg.outbounds)
        if (o.type == "selector") selected[o.tag] = o.defaultTag.empty() ? o.outbounds.front() : o.defaultTag;
    if (cfg.cacheFileEnabled) {
        cachePath = cfg.cacheFilePath.empty() ? "cache.db" : cfg.cacheFilePath;
        // A stored choice wins over the default while its selector still holds it.
        for (const auto& [tag, member] : loadSelections(cachePath)) {
            // Entries for selectors or members that the configuration no longer has are passed
            // over, leaving the default in place.
            const Outbound* sel = cfg.outbound(tag);
            if (sel && sel->type == "selector" &&
                std::find(sel->outbounds.begin(), sel->outbounds.end(), member) != sel->outbounds.end())
                selected[tag] = member;
        }
    }
}

// Both are released here in the body, while the other members still exist: tearing down suspended
// coroutines can run ~Conn, which erases from conns. The acceptors use the io object and so go
// before it.
Core::~Core() {
    acceptors_.clear();
    ioOwner.reset();
}

// Needs c->upstream to be set. The bytes already taken from the client are written before the
// pumps start, otherwise later data could overtake them.
awaitable<void> Core::carry(std::shared_ptr<Conn> c, std::string toUpstream) {
    if (!toUpstream.empty()) {
        boost::system::error_code ec;
        co_await asio::async_write(*c->upstream, asio::buffer(toUpstream), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            c->close();
            co_return;
        }
        up += toUpstream.size();
    }
    auto left = std::make_shared<int>(2);
    // One direction gets its own coroutine and the other runs in this one. Each pump holds c, so
    // the sockets they refer to live until both have ended.
    asio::co_spawn(io, pump(c, c->client, *c->upstream, up, left), asio::detached);
    co_await pump(c, *c->upstream, c->client, down, left);
}

// Returns an empty string on success, or the word "selector" or "member" to tell the caller which
// argument did not fit.
std::string Core::select(const std::string& selector, const std::string& member) {
    const Outbound* sel = cfg.outbound(selector);
    if (!sel || sel->type != "selector") return "selector";
    if (std::find(sel->outbounds.begin(), sel->outbounds.end(), member) == sel->outbounds.end()) return "member";
    std::string old = selected[selector];
    selected[selector] = member;
    log.info("selector " + selector + ": " + old + " -> " + member);
    if (!cachePath.empty()) {
        // A failed write is only logged: the new choice already holds in memory and is merely not
        // stored.
        if (auto st = saveSelections(cachePath, selected); !st) log.warn("cache file: " + st.error().message);
    }
    if (old != member && sel->interruptExistConnections) {
        std::vector<Conn*> cut;
        // Only connections that came through this selector are cut; those that reached the same
        // outbound another way stay open.
        for (Conn* c : conns)
            if (c->via == selector && c->outbound == old) cut.push_back(c);
        for (Conn* c : cut) c->close();
        if (!cut.empty()) log.info("selector " + selector + ": closed " + std::to_string(cut.size()) + " connection(s) of " + old);
    }
    return "";
}

// Works in two passes: first it binds every address, then it listens and starts the accept loops.
// A bad address or an occupied port is thus found before any entry takes a client.
Status Core::openListeners() {
    struct Pending {
        const Inbound* in;  // null for the local API
        std::unique_ptr<tcp::acceptor> acc;
    };
    std::vector<Pending> pending;
    auto bindOne = [&](const std::string& host, int port, const std::string& what) -> Status {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return fail(what + ": bad listen address " + host);
        tcp::endpoint ep(addr, static_cast<unsigned short>(port));
        auto acc = std::make_unique<tcp::acceptor>(io);
        acc->open(ep.protocol(), ec);
        // Has to be set before bind. It lets a restarted engine take its port while connections of
        // the previous run are still in TIME_WAIT.
        if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (ec) return fail(what + ": listen " + host + ":" + std::to_string(port) + ": " + errText(ec));
        // The entry is stored as if for the local API; the callers that bind an inbound fill in
        // the pointer right afterwards.
        pending.push_back({nullptr, std::move(acc)});
        return {};
    };
    // The caller waits on the first local entry, so it opens last: once it
    // accepts, every other listener already does.
    const Inbound* waited = nullptr;
    for (const auto& in : cfg.inbounds)
        if (in.type == "mixed" || in.type == "socks") {
            waited = &in;
            break;
        }
    if (!cfg.controller.empty())
        if (auto s = bindOne(cfg.controllerHost, cfg.controllerPort, "local API"); !s) return s;
    for (const auto& in : cfg.inbounds) {
        // The waited entry gets its turn below, and a tun inbound has no address to listen on.
        if (&in == waited || in.type == "tun") continue;
        if (auto s = bindOne(in.listen, in.listenPort, "inbound " + in.tag); !s) return s;
        pending.back().in = &in;
    }
    if (waited) {
        if (auto s = bindOne(waited->listen, waited->listenPort, "inbound " + waited->tag); !s) return s;
        pending.back().in = waited;
    }
    for (auto& p : pending) {
        boost::system::error_code ec;
        p.acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(std::string(p.in ? "inbound " + p.in->tag : "local API") + ": listen: " + errText(ec));
        if (p.in) {
            startInbound(*this, *p.in, *p.acc);
            log.info("inbound " + p.in->tag + " (" + p.in->type + ") listening on " + p.in->listen + ":" +
                     std::to_string(p.acc->local_endpoint().port()));
        } else {
            startApi(*this, *p.acc);
            log.info("local API listening on " + cfg.controller);
        }
        // The accept loop holds a reference to the acceptor. Moving the unique_ptr leaves the
        // acceptor itself at the same address, so that reference stays good.
        acceptors_.push_back(std::move(p.acc));
    }
    return {};
}

// The flag goes up first, so accept loops woken by the closing acceptors end instead of trying
// again. io.stop() then makes run() return without waiting for the remaining coroutines.
void Core::stop() {
    if (stopping) return;
    stopping = true;
    for (auto& a : acceptors_) {
        boost::system::error_code ignored;
        a->close(ignored);
    }
    std::vector<Conn*> all(conns.begin(), conns.end());
    for (Conn* c : all) c->close();
    io.stop();
}

std::string versionLine(bool testRelay) {
    std::string v = std::string("netcore ") + NETCORE_VERSION;
    if (testRelay) v += " (test relay on: channel outbounds are carried over plain TCP to test nodes, without QUIC, TLS disguise or encryption)";
    return v;
}

namespace {

// Logs at start what this run will not do as the configuration might suggest, and which member
// each selector begins with.
void announce(Core& core) {
    const Config& c = core.cfg;
    if (core.testRelay)
        core.log.always("test relay is ON (" + std::string(kTestRelayVariable) +
                        "=1): channel outbounds go over plain TCP to test nodes; nothing is disguised or encrypted");
    for (const auto& in : c.inbounds)
        if (in.type == "tun")
            core.log.warn("inbound " + in.tag + " (tun): no tun device is created here; system traffic is not carried");
    for (const auto& o : c.outbounds) {
        if (!o.isChannel()) continue;
        std::string where = o.server + ":" + std::to_string(o.firstPort());
        if (core.testRelay)
            core.log.always("outbound " + o.tag + " (" + o.type + "): TEST RELAY over plain TCP to " + where);
        else
            core.log.warn("outbound " + o.tag + " (" + o.type + "): cannot be carried on this machine; its connections are refused");
    }
    for (const auto& rs : c.route.ruleSets)
        if (rs.type == "remote") core.log.warn("rule set " + rs.tag + ": remote rule sets are never downloaded here; treated as empty");
    for (const auto& o : c.outbounds) {
        if (o.type != "selector") continue;
        const std::string& now = core.selected[o.tag];
        // Worked out as in the Core constructor, so a difference means that the cache file
        // supplied the choice.
        const std::string& byDefault = o.defaultTag.empty() ? o.outbounds.front() : o.defaultTag;
        if (now == byDefault) core.log.info("selector " + o.tag + " starts on " + now);
        else core.log.info("selector " + o.tag + " starts on " + now + ", restored from the cache file over its default " + byDefault);
    }
    if (!c.controller.empty() && c.secret.empty()) core.log.warn("local API has no secret: every local client may use it");
}

// Returns 1 when the configuration or a listener fails, and 0 after a stop by signal.
int run(const std::string& path) {
    bool relay = testRelayEnabled();
    auto cfg = loadConfig(path);
    if (!cfg) {
        std::fprintf(stderr, "FATAL configuration: %s\n", cfg.error().message.c_str());
        return 1;
    }
    // A write to a connection the peer has closed would otherwise kill the process; now it returns
    // an error that the relay handles.
    std::signal(SIGPIPE, SIG_IGN);
    Core core(std::move(*cfg), relay);
    // Registered before the listeners open: a signal arriving during start-up is queued by the set
    // and delivered once async_wait is in place.
    asio::signal_set signals(core.io, SIGTERM, SIGINT);
    if (auto s = core.openListeners(); !s) {
        core.log.fatal("start failed: " + s.error().message);
        return 1;
    }
    announce(core);
    core.log.info(versionLine(relay) + " started");
    signals.async_wait([&core](const boost::system::error_code& ec, int sig) {
        // An error means that the wait was cancelled, not that a signal came.
        if (ec) return;
        core.log.info(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
        core.stop();
    });
    core.io.run();
    return 0;
}

}  // namespace

// Anything but the two accepted forms prints the usage and returns 2, which sets it apart from a
// failed start.
int engineMain(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "version") {
        std::cout << versionLine(testRelayEnabled()) << std::endl;
        return 0;
    }
    if (args.size() == 3 && args[0] == "run" && args[1] == "-c") return run(args[2]);
    std::fprintf(stderr, "usage: netcore run -c FILE | netcore version\n");
    return 2;
}

}  // namespace velor::netcore
