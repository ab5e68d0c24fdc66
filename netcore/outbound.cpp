// Outbounds: the selector, direct (optionally bound to a device), block, and the
// channel protocols, which are refused here unless the test relay is on.
#include <sys/socket.h>

#include "common/errors.h"
#include "netcore/core.h"
#include "netcore/relay.h"

namespace velor::netcore {

namespace {

// Applies to each address tried, and again to the relay handshake, so one dial can take longer
// than this in total.
constexpr std::chrono::seconds kConnectTimeout{10};

// Error text for a channel outbound when the test relay is off. Any type other than hysteria2 gets
// the vless wording, so a new channel type needs its own branch.
std::string cannotCarry(const Outbound& ob) {
    if (ob.type == "hysteria2")
        return "outbound " + ob.tag + " (hysteria2) refused the connection: no hysteria2 server on this machine, and its QUIC "
               "obfuscation and port hopping cannot be honoured";
    return "outbound " + ob.tag + " (vless) refused the connection: no vless server on this machine, and its uTLS fingerprint" +
           std::string(ob.tls && ob.tls->reality ? " and REALITY" : "") + " cannot be honoured";
}

}  // namespace

std::string errText(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return kEOF;
    // A deadline closes the socket, which ends the pending operation with operation_aborted, so
    // that code is reported as a timeout. The test must come before the system category one, which
    // would otherwise catch it as a plain errno.
    if (ec == asio::error::operation_aborted) return kIOTimeout;
    if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
    return ec.message();
}

// Maps a connect error to the reply code for the client. Both timeout forms give ttl: the aborted
// operation, and the timed_out that connectTcp fills in itself.
Reply replyFor(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) return Reply::refused;
    if (ec == asio::error::network_unreachable) return Reply::netUnreachable;
    if (ec == asio::error::host_unreachable) return Reply::hostUnreachable;
    if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) return Reply::ttl;
    return Reply::general;
}

// Tries the addresses in order and returns the first socket that connects. An IP literal skips the
// resolver. On failure the error is that of the last address tried, and reply is set on every
// path, success included.
awaitable<Result<std::unique_ptr<tcp::socket>>> Core::connectTcp(const std::string& host, int port, const std::string& bindInterface,
                                                                  Reply& reply) {
    std::vector<IpAddr> addrs;
    if (auto ip = IpAddr::parse(host)) {
        addrs.push_back(*ip);
    } else {
        auto r = co_await resolve(host);
        if (!r) {
            reply = Reply::hostUnreachable;
            co_return r.error();
        }
        addrs = std::move(*r);
    }
    Error last("no address");
    // The answer that stands if the address list is empty or no attempt gets as far as setting
    // another.
    reply = Reply::hostUnreachable;
    for (const auto& a : addrs) {
        auto sock = std::make_unique<tcp::socket>(io);
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(a.str(), ec);
        tcp::endpoint ep(addr, static_cast<unsigned short>(port));
        sock->open(ep.protocol(), ec);
        if (ec) {
            last = Error(errText(ec));
            continue;
        }
        // Binding has to come before the connect, because the device decides which route the
        // connection takes. A failure moves on to the next address and never falls back to an
        // unbound socket.
        if (!bindInterface.empty()) {
            if (::setsockopt(sock->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, bindInterface.data(),
                             static_cast<socklen_t>(bindInterface.size())) != 0) {
                last = sysError("bind to device " + bindInterface, errno);
                reply = Reply::general;
                continue;
            }
        }
        // The callback holds a plain pointer, so the socket must outlive the timer. It does: timer
        // is declared later and is destroyed first, and returning sock moves the owner, not the
        // socket itself.
        tcp::socket* raw = sock.get();
        Deadline timer(io, kConnectTimeout, [raw] {
            boost::system::error_code ignored;
            raw->close(ignored);
        });
        co_await sock->async_connect(ep, asio::redirect_error(use_awaitable, ec));
        timer.cancel();
        // The deadline can close the socket after the connect has succeeded but before this
        // coroutine resumes. Then ec is clear while the socket is closed, and the attempt is
        // counted as timed_out.
        if (!ec && sock->is_open()) {
            sock->set_option(tcp::no_delay(true), ec);
            reply = Reply::ok;
            co_return sock;
        }
        if (!ec) ec = asio::error::timed_out;
        reply = replyFor(ec);
        last = Error(errText(ec));
    }
    co_return last;
}

// Resolves a tag to an outbound and connects through it. Failures come back in the reply and error
// fields of Dialed, with no socket set.
awaitable<Dialed> Core::dial(const std::string& tag, const std::string& host, int port) {
    const Outbound* ob = cfg.outbound(tag);
    Dialed d;
    if (!ob) {
        d.reply = Reply::general;
        d.error = "unknown outbound " + tag;
        co_return d;
    }
    std::string via;
    // A selector is followed one step, to its current choice. With selector "auto" set to "de",
    // the result has outbound "de" and via "auto"; without a selector via stays empty.
    if (ob->type == "selector") {
        via = ob->tag;
        ob = cfg.outbound(selected[ob->tag]);
    }
    if (ob->type == "block") {
        d.reply = Reply::notAllowed;
        d.error = "blocked by outbound " + ob->tag;
    } else if (ob->type == "direct") {
        d = co_await dialDirect(*ob, host, port);
    } else if (ob->isChannel()) {
        if (testRelay) {
            d = co_await dialRelay(*ob, host, port);
        } else {
            d.reply = Reply::general;
            d.error = cannotCarry(*ob);
        }
    }
    // Set after the branches because dialDirect and dialRelay replace the whole of d.
    d.outbound = ob->tag;
    d.via = via;
    co_return d;
}

awaitable<Dialed> Core::dialDirect(const Outbound& ob, const std::string& host, int port) {
    Dialed d;
    auto s = co_await connectTcp(host, port, ob.bindInterface, d.reply);
    if (!s) {
        d.error = "outbound " + ob.tag + ": " + s.error().message;
        co_return d;
    }
    d.sock = std::move(*s);
    co_return d;
}

// Connects to the outbound's server, sends the framed destination and waits for the one-byte
// status. The socket is handed over only after relayOk, so the caller's first byte already belongs
// to the carried connection.
awaitable<Dialed> Core::dialRelay(const Outbound& ob, const std::string& host, int port) {
    Dialed d;
    // Framed before connecting, so a destination that does not fit costs no connection.
    auto req = encodeRelayRequest({ob.credential(), host, port});
    if (!req) {
        d.reply = Reply::general;
        d.error = "outbound " + ob.tag + ": destination cannot be framed";
        co_return d;
    }
    auto s = co_await connectTcp(ob.server, ob.firstPort(), ob.bindInterface, d.reply);
    if (!s) {
        // Replaces the code from connectTcp, which describes the way to the node and not to the
        // destination the client asked for.
        d.reply = Reply::general;
        d.error = "outbound " + ob.tag + " (test relay): " + s.error().message;
        co_return d;
    }
    auto sock = std::move(*s);
    tcp::socket* raw = sock.get();
    Deadline timer(io, kConnectTimeout, [raw] {
        boost::system::error_code ignored;
        raw->close(ignored);
    });
    boost::system::error_code ec;
    co_await asio::async_write(*sock, asio::buffer(*req), asio::redirect_error(use_awaitable, ec));
    // Starts outside the defined status values, so a write or read that fails is not taken for an
    // answer from the node and ends as a general failure.
    uint8_t status = 0xFF;
    if (!ec) co_await asio::async_read(*sock, asio::buffer(&status, 1), asio::redirect_error(use_awaitable, ec));
    timer.cancel();
    if (ec || status != relayOk) {
        d.reply = status == relayConnectFailed ? Reply::hostUnreachable : Reply::general;
        d.error = "outbound " + ob.tag + " (test relay): " +
                  (ec ? errText(ec) : status == relayBadCredential ? std::string("node refused the credential")
                                    : status == relayConnectFailed ? std::string("node could not reach the destination")
                                                                   : std::string("node refused the request"));
        co_return d;
    }
    d.sock = std::move(sock);
    co_return d;
}

}  // namespace velor::netcore
