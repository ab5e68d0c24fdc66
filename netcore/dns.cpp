// DNS of the document: udp servers reached directly or through their detour, the
// DNS rules and final, the strategy, and answering hijacked DNS-over-TCP streams.
#include <sys/socket.h>

#include <random>

#include "common/errors.h"
#include "netcore/core.h"
#include "netcore/dnsmsg.h"
#include "netcore/relay.h"

namespace velor::netcore {

namespace {

// Bounds one exchange with a server. On the channel path the clock starts after dial() has
// returned, so it covers the framed write and both reads, not the connecting.
constexpr std::chrono::seconds kDnsTimeout{5};

// The generator is seeded on the first call and then kept. The id made here is the one
// parseAnswers compares with the reply.
uint16_t randomId() {
    static std::mt19937 gen{std::random_device{}()};
    return static_cast<uint16_t>(gen());
}

// Returns a pointer into the configuration, or null when there is no dns section or no server has
// the tag. With duplicate tags the first one wins.
const DnsServer* findServer(const Config& c, const std::string& tag) {
    if (!c.dns) return nullptr;
    for (const auto& s : c.dns->servers)
        if (s.tag == tag) return &s;
    return nullptr;
}

// DNS over TCP puts a two-byte big-endian length before each message: 300 bytes become 0x01 0x2C
// and then the message.
std::string framed(const std::string& msg) {
    std::string out;
    out += static_cast<char>(msg.size() >> 8);
    out += static_cast<char>(msg.size() & 0xFF);
    return out + msg;
}

}  // namespace

// Sends a ready-made message and returns the raw reply without parsing either, so dnsResolve and
// serveDnsStream can share it. The detour picks the transport: a channel gets a framed TCP stream,
// otherwise one UDP datagram leaves from this machine.
awaitable<Result<std::string>> Core::dnsExchange(const std::string& serverTag, const std::string& query) {
    const DnsServer* s = findServer(cfg, serverTag);
    if (!s) co_return fail("dns: unknown server " + serverTag);
    const Outbound* ob = s->detour.empty() ? nullptr : cfg.outbound(s->detour);
    // A selector stands for its current member. The choice is looked up on each exchange, so a
    // switch made by Core::select applies to the next query.
    if (ob && ob->type == "selector") ob = cfg.outbound(selected[ob->tag]);
    if (ob && ob->type == "block") co_return fail("dns: server " + serverTag + " is behind a block outbound");

    if (ob && ob->isChannel()) {
        // Through a channel the query rides a TCP stream to the far side, which asks the server.
        Dialed d = co_await dial(ob->tag, s->server, s->port);
        if (!d.sock) co_return fail("dns: server " + serverTag + ": " + d.error);
        boost::system::error_code ec;
        tcp::socket* raw = d.sock.get();
        // Closing the socket makes the pending read or write fail, which is how the deadline ends
        // the exchange. The raw pointer stays valid because d, declared earlier, outlives the
        // timer.
        Deadline timer(io, kDnsTimeout, [raw] {
            boost::system::error_code ignored;
            raw->close(ignored);
        });
        std::string out = framed(query);
        co_await asio::async_write(*d.sock, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
        uint8_t len[2] = {};
        // Each step runs only while ec is clear, so the first failure skips the rest and is
        // reported once below.
        if (!ec) co_await asio::async_read(*d.sock, asio::buffer(len, 2), asio::redirect_error(use_awaitable, ec));
        // After a failed write len is still zero and the reply is empty; 0x01 0x2C makes room for
        // 300 bytes.
        std::string reply((len[0] << 8) | len[1], '\0');
        if (!ec) co_await asio::async_read(*d.sock, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
        timer.cancel();
        if (ec) co_return fail("dns: server " + serverTag + ": " + errText(ec));
        co_return reply;
    }

    boost::system::error_code ec;
    auto addr = asio::ip::make_address(s->server, ec);
    if (ec) co_return fail("dns: bad server address " + s->server);
    asio::ip::udp::endpoint ep(addr, static_cast<unsigned short>(s->port));
    asio::ip::udp::socket sock(io);
    sock.open(ep.protocol(), ec);
    if (ec) co_return fail("dns: " + errText(ec));
    // The binding has to be in place before the send, since it decides the interface the query
    // leaves by. A failure ends the exchange instead of letting the query take the default route.
    if (ob && !ob->bindInterface.empty() &&
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, ob->bindInterface.data(),
                     static_cast<socklen_t>(ob->bindInterface.size())) != 0)
        co_return sysError("dns: bind to device " + ob->bindInterface, errno);
    Deadline timer(io, kDnsTimeout, [&sock] {
        boost::system::error_code ignored;
        sock.close(ignored);
    });
    co_await sock.async_send_to(asio::buffer(query), ep, asio::redirect_error(use_awaitable, ec));
    // A UDP length field cannot express more than 65535, so no datagram is cut short here; the
    // string shrinks to the received size afterwards.
    std::string reply(65535, '\0');
    size_t n = 0;
    if (!ec) {
        asio::ip::udp::endpoint from;
        n = co_await sock.async_receive_from(asio::buffer(reply), from, asio::redirect_error(use_awaitable, ec));
    }
    timer.cancel();
    // When the deadline closes the socket the pending operation reports operation_aborted, which
    // is turned into the timeout text.
    if (ec) co_return fail("dns: server " + serverTag + ": " + (ec == asio::error::operation_aborted ? std::string(kIOTimeout) : errText(ec)));
    reply.resize(n);
    co_return reply;
}

// Asks for one record type after the other and returns the first non-empty list. With prefer_ipv6
// the A query is sent only if AAAA failed or gave nothing, so the two families are never mixed in
// one result.
awaitable<Result<std::vector<IpAddr>>> Core::dnsResolve(const std::string& serverTag, const std::string& name) {
    std::string strategy = cfg.dns ? cfg.dns->strategy : "";
    std::vector<uint16_t> types;
    if (strategy == "ipv4_only") types = {kTypeA};
    else if (strategy == "ipv6_only") types = {kTypeAAAA};
    else if (strategy == "prefer_ipv6") types = {kTypeAAAA, kTypeA};
    else types = {kTypeA, kTypeAAAA};
    // Stays the result when the replies were valid but empty. A failed exchange or parse replaces
    // it, and the latest failure is the one returned.
    Error last("dns: no address for " + name);
    for (uint16_t t : types) {
        uint16_t id = randomId();
        auto q = buildQuery(id, name, t);
        // The name is the same for each type, so trying the next type would not help.
        if (!q) co_return fail("dns: not a host name");
        auto reply = co_await dnsExchange(serverTag, *q);
        if (!reply) {
            last = reply.error();
            continue;
        }
        auto addrs = parseAnswers(*reply, id);
        if (!addrs) {
            last = addrs.error();
            continue;
        }
        if (!addrs->empty()) co_return addrs;
    }
    co_return last;
}

// Tries three sources in order: a fixed answer for localhost, the configured servers, then the
// system resolver. With servers configured, a failure there is returned and the system resolver is
// not asked.
awaitable<Result<std::vector<IpAddr>>> Core::resolve(const std::string& host) {
    if (host == "localhost") co_return std::vector<IpAddr>{*IpAddr::parse("127.0.0.1")};
    if (cfg.dns && !cfg.dns->servers.empty()) {
        // An explicit default resolver takes precedence over the DNS rules of the router.
        std::string server = cfg.route.defaultDomainResolver.empty() ? router.dnsServerFor(host) : cfg.route.defaultDomainResolver;
        co_return co_await dnsResolve(server, host);
    }
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fail("lookup " + host + ": no such host");
    std::vector<IpAddr> out;
    for (const auto& r : results)
        if (auto a = IpAddr::parse(r.endpoint().address().to_string())) out.push_back(*a);
    co_return out;
}

// Answers the queries of one client connection strictly in turn: the next is not taken up until
// the reply to the last has been written. Bytes in pre were read earlier and start the first
// query, so they must go ahead of the socket's data.
awaitable<void> Core::serveDnsStream(std::shared_ptr<Conn> c, std::string pre) {
    std::string buf = std::move(pre);
    // Reads until buf holds at least n bytes. A read may bring more than was asked for; the
    // surplus stays in buf and begins the next query.
    auto need = [&](size_t n) -> awaitable<bool> {
        while (buf.size() < n) {
            char tmp[4096];
            boost::system::error_code ec;
            size_t got = co_await c->client.async_read_some(asio::buffer(tmp), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
            buf.append(tmp, got);
            up += got;
        }
        co_return true;
    };
    while (!c->closed) {
        if (!co_await need(2)) break;
        size_t len = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
        if (!co_await need(2 + len)) break;
        std::string query = buf.substr(2, len);
        buf.erase(0, 2 + len);
        std::string answer;
        auto q = parseQuestion(query);
        std::string strategy = cfg.dns ? cfg.dns->strategy : "";
        if (!q) {
            // An unreadable question gets rcode 1, format error, and the stream goes on, because
            // the length prefix still shows where the next query starts.
            answer = emptyReply(query, 1);
        } else if ((strategy == "ipv4_only" && q->type == kTypeAAAA) || (strategy == "ipv6_only" && q->type == kTypeA)) {
            // The strategy rules this type out, so the client gets a success without records and
            // no server is asked.
            answer = emptyReply(query, 0);
        } else {
            std::string server = router.dnsServerFor(q->name, c->inbound);
            auto r = server.empty() ? Result<std::string>(fail("dns: no servers")) : co_await dnsExchange(server, query);
            if (r) {
                // The client's own bytes were sent on, so the server's reply already carries the
                // right id and is passed back unchanged.
                answer = *r;
            } else {
                log.warn("dns query through " + (server.empty() ? std::string("nothing") : server) + " failed: " + r.error().message);
                // A server failure reply tells the client at once, instead of leaving it to wait,
                // and keeps the connection usable.
                answer = emptyReply(query, 2);
            }
        }
        std::string out = framed(answer);
        boost::system::error_code ec;
        co_await asio::async_write(c->client, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        down += out.size();
    }
    c->close();
}

}  // namespace velor::netcore
