// Local entries: "socks" (SOCKS5) and "mixed" (SOCKS5, or HTTP CONNECT and
// absolute-URI proxying), each with user name and password when users are set.
#include "common/text.h"
#include "netcore/core.h"
#include "netcore/sniff.h"

namespace velor::netcore {

namespace {

// Runs from the accepted connection until relaying or DNS service begins, so it covers the
// client's request, the sniffing and the dialling together.
constexpr std::chrono::seconds kHandshakeTimeout{15};
// How long a client may stay silent after our answer before the routing goes on without its first
// bytes.
constexpr std::chrono::milliseconds kSniffWait{300};
constexpr size_t kMaxHead = 64 * 1024;

// The single & and the comparison standing left of || make both checks run for every user, so the
// loop does not end early on a match or skip the password after a wrong name.
bool allowed(const Inbound& in, const std::string& user, const std::string& pass) {
    bool ok = false;
    for (const auto& u : in.users) ok = (sameSecret(u.username, user) & sameSecret(u.password, pass)) || ok;
    return ok;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWE=", bits goes
// from -8 to -2, then to 4, which emits M, then from -4 to 2, which emits a; the padding ends the
// loop. A character outside the alphabet makes the whole result empty.
std::string base64Decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char ch : in) {
        if (ch == '=') break;
        auto pos = chars.find(ch);
        if (pos == std::string::npos) return {};
        val = (val << 6) | static_cast<int>(pos);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

enum class Kind { socks, httpConnect, httpPlain };

struct ProxyRequest {
    Kind kind = Kind::socks;
    std::string host;
    int port = 0;
    std::string pre;  // bytes for the far side before anything the client sends later
};

// False covers errors as well as a client that closes before n bytes have arrived.
awaitable<bool> readExact(tcp::socket& s, void* buf, size_t n) {
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(buf, n), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
}

awaitable<void> writeAll(tcp::socket& s, const std::string& data) {
    boost::system::error_code ec;
    // data is a reference, yet callers may pass a temporary: it lives until their co_await
    // expression is complete, and so through the whole write.
    co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(use_awaitable, ec));
}

// SOCKS5 after its first byte: methods, user name and password, the CONNECT request.
awaitable<std::optional<ProxyRequest>> socksHandshake(Core& core, const Inbound& in, Conn& c) {
    uint8_t n = 0;
    if (!co_await readExact(c.client, &n, 1)) co_return std::nullopt;
    std::string methods(n, '\0');
    if (n && !co_await readExact(c.client, methods.data(), n)) co_return std::nullopt;
    bool needAuth = !in.users.empty();
    // Method 2 is user name and password, method 0 is no authentication. Once users are set, a
    // client offering only method 0 is refused.
    char want = needAuth ? '\x02' : '\x00';
    if (methods.find(want) == std::string::npos) {
        co_await writeAll(c.client, std::string("\x05\xFF", 2));
        core.log.warn("inbound " + in.tag + ": client offered no acceptable authentication; refused");
        co_return std::nullopt;
    }
    co_await writeAll(c.client, std::string("\x05", 1) + want);
    if (needAuth) {
        uint8_t ver = 0, ulen = 0, plen = 0;
        if (!co_await readExact(c.client, &ver, 1) || !co_await readExact(c.client, &ulen, 1)) co_return std::nullopt;
        std::string user(ulen, '\0');
        if (ulen && !co_await readExact(c.client, user.data(), ulen)) co_return std::nullopt;
        if (!co_await readExact(c.client, &plen, 1)) co_return std::nullopt;
        std::string pass(plen, '\0');
        if (plen && !co_await readExact(c.client, pass.data(), plen)) co_return std::nullopt;
        // This exchange has its own version number, 1, unrelated to the 5 of SOCKS itself.
        if (ver != 1 || !allowed(in, user, pass)) {
            co_await writeAll(c.client, std::string("\x01\x01", 2));
            core.log.warn("inbound " + in.tag + ": wrong user name or password; refused");
            co_return std::nullopt;
        }
        // The explicit length keeps the zero byte, at which a plain string literal would end.
        co_await writeAll(c.client, std::string("\x01\x00", 2));
    }
    // Version, command, a reserved byte and the address type. The type decides how many address
    // bytes follow: 4 for IPv4, 16 for IPv6, or a length byte and a name.
    uint8_t head[4];
    if (!co_await readExact(c.client, head, 4)) co_return std::nullopt;
    ProxyRequest r;
    if (head[3] == 1) {
        IpAddr a;
        if (!co_await readExact(c.client, a.bytes.data(), 4)) co_return std::nullopt;
        r.host = a.str();
    } else if (head[3] == 4) {
        IpAddr a;
        a.v6 = true;
        if (!co_await readExact(c.client, a.bytes.data(), 16)) co_return std::nullopt;
        r.host = a.str();
    } else if (head[3] == 3) {
        uint8_t len = 0;
        if (!co_await readExact(c.client, &len, 1)) co_return std::nullopt;
        r.host.assign(len, '\0');
        if (len && !co_await readExact(c.client, r.host.data(), len)) co_return std::nullopt;
    } else {
        // Reply code 8, address type not supported. The length of an unknown address cannot be
        // told, so the request is not read any further.
        co_await writeAll(c.client, std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        co_return std::nullopt;
    }
    uint8_t port[2];
    if (!co_await readExact(c.client, port, 2)) co_return std::nullopt;
    // The port is big-endian: 0x01 0xBB is 443.
    r.port = (port[0] << 8) | port[1];
    // Checked after the address and port, so the whole request has been consumed when the refusal,
    // code 7, is sent.
    if (head[0] != 5 || head[1] != 1) {
        // Only CONNECT is carried.
        co_await writeAll(c.client, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        co_return std::nullopt;
    }
    if (r.host.empty()) co_return std::nullopt;
    co_return r;
}

awaitable<void> httpError(tcp::socket& s, const std::string& status, const std::string& extra = "") {
    co_await writeAll(s, "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// An HTTP proxy request whose first byte has been read already.
awaitable<std::optional<ProxyRequest>> httpHandshake(Core& core, const Inbound& in, Conn& c, char first) {
    // The byte used to tell the protocols apart goes back in front, so that the request line is
    // complete.
    std::string buf(1, first);
    boost::system::error_code ec;
    // Caps the head. When the buffer is full and no blank line has been found, the read ends with
    // not_found, which is answered with 431.
    auto dyn = asio::dynamic_buffer(buf, kMaxHead);
    co_await asio::async_read_until(c.client, dyn, "\r\n\r\n", asio::redirect_error(use_awaitable, ec));
    if (ec) {
        if (ec == asio::error::not_found) co_await httpError(c.client, "431 ProxyRequest Header Fields Too Large");
        co_return std::nullopt;
    }
    // The read may run past the blank line. What follows is body or tunnel data and must reach the
    // far side, so it is kept in rest.
    size_t headEnd = buf.find("\r\n\r\n") + 4;
    std::string head = buf.substr(0, headEnd), rest = buf.substr(headEnd);
    auto lines = split(head.substr(0, head.size() - 4), '\n');
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    auto parts = splitFields(lines.empty() ? std::string() : lines[0]);
    if (parts.size() != 3 || !startsWith(parts[2], "HTTP/1.")) {
        co_await httpError(c.client, "400 Bad ProxyRequest");
        co_return std::nullopt;
    }
    const std::string &method = parts[0], &target = parts[1], &version = parts[2];
    std::string auth;
    std::vector<std::string> keep;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Without a colon the whole line counts as the name and the value is empty.
        auto colon = lines[i].find(':');
        std::string name = lower(trimSpace(lines[i].substr(0, colon)));
        std::string value = colon == std::string::npos ? "" : trimSpace(lines[i].substr(colon + 1));
        // The proxy credentials are taken out here so that they do not travel on to the origin.
        // The connection headers concern this hop and are dropped too.
        if (name == "proxy-authorization") auth = value;
        else if (name != "proxy-connection" && name != "connection" && name != "keep-alive") keep.push_back(lines[i]);
    }
    if (!in.users.empty()) {
        // With a missing header or another scheme both stay empty and fail or pass in allowed()
        // like any other pair.
        std::string user, pass;
        if (startsWith(lower(auth), "basic ")) {
            std::string cred = base64Decode(trimSpace(auth.substr(6)));
            // Splits at the first colon, so a password may contain further ones.
            auto colon = cred.find(':');
            if (colon != std::string::npos) {
                user = cred.substr(0, colon);
                pass = cred.substr(colon + 1);
            }
        }
        if (!allowed(in, user, pass)) {
            co_await httpError(c.client, "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"netcore\"\r\n");
            core.log.warn("inbound " + in.tag + ": HTTP proxy request without valid credentials; refused");
            co_return std::nullopt;
        }
    }
    ProxyRequest r;
    if (method == "CONNECT") {
        r.kind = Kind::httpConnect;
        if (!splitHostPort(target, r.host, r.port)) {
            co_await httpError(c.client, "400 Bad ProxyRequest");
            co_return std::nullopt;
        }
        // A client may send tunnel data without waiting for the answer; it is carried as the first
        // bytes for the far side.
        r.pre = rest;
        co_return r;
    }
    if (!startsWith(lower(target), "http://")) {
        co_await httpError(c.client, "400 Bad ProxyRequest");
        co_return std::nullopt;
    }
    r.kind = Kind::httpPlain;
    std::string afterScheme = target.substr(7);
    auto slash = afterScheme.find('/');
    std::string authority = afterScheme.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
    // Drops user information before the host. The last @ is the separator.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!splitHostPort(authority, r.host, r.port)) {
        // With no port to split off, the authority is the host and the port is 80. An IPv6 literal
        // loses its brackets: [::1] becomes ::1.
        r.host = authority;
        r.port = 80;
        if (!r.host.empty() && r.host.front() == '[') r.host = r.host.substr(1, r.host.size() - 2);
    }
    if (r.host.empty()) {
        co_await httpError(c.client, "400 Bad ProxyRequest");
        co_return std::nullopt;
    }
    // The origin sees an ordinary request; the connection ends with its answer.
    std::string out = method + " " + path + " " + version + "\r\n";
    for (const auto& l : keep) out += l + "\r\n";
    // Only this first request is rewritten and the relay does not look into later ones, so the
    // origin is asked not to keep the connection open.
    out += "Connection: close\r\n\r\n";
    r.pre = out + rest;
    co_return r;
}

// A plain HTTP request gets nothing here, as the origin's own response is the answer to the
// client.
awaitable<void> replyOk(Kind kind, Conn& c) {
    if (kind == Kind::socks) {
        std::string rep("\x05\x00\x00\x01", 4);
        boost::system::error_code ec;
        tcp::endpoint ep;
        // There may be no upstream yet, when sniffing or DNS hijacking answers first. The endpoint
        // is then the default one and the reply carries address and port zero, as it does for an
        // IPv6 endpoint.
        if (c.upstream) ep = c.upstream->local_endpoint(ec);
        if (!ec && ep.address().is_v4()) {
            auto b = ep.address().to_v4().to_bytes();
            rep.append(reinterpret_cast<const char*>(b.data()), 4);
            rep += static_cast<char>(ep.port() >> 8);
            rep += static_cast<char>(ep.port() & 0xFF);
        } else {
            rep.append(6, '\0');
        }
        co_await writeAll(c.client, rep);
    } else if (kind == Kind::httpConnect) {
        co_await writeAll(c.client, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
}

awaitable<void> refuse(Kind kind, Conn& c, Reply r) {
    if (kind == Kind::socks) {
        std::string rep("\x05", 1);
        // The enumerator's value goes out as the SOCKS reply code, so the values of Reply must
        // match the protocol's numbers.
        rep += static_cast<char>(r);
        rep += std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
        co_await writeAll(c.client, rep);
    } else {
        co_await httpError(c.client, r == Reply::notAllowed ? "403 Forbidden" : "502 Bad Gateway");
    }
}

// Takes one client from its first byte to the relay: handshake, routing decision, sniffing if a
// rule needs it, then DNS service or a dialled upstream.
awaitable<void> serve(Core& core, const Inbound& in, std::shared_ptr<Conn> c) {
    // The callback shares ownership of c, and closing it makes whichever read is pending fail.
    Deadline handshake(core.io, kHandshakeTimeout, [c] { c->close(); });
    char first = 0;
    if (!co_await readExact(c->client, &first, 1)) co_return;
    std::optional<ProxyRequest> req;
    // SOCKS5 opens with the byte 5, which cannot begin an HTTP method, so one byte is enough to
    // choose. On a "socks" inbound any other byte leaves req empty and the connection is closed.
    if (first == 0x05) req = co_await socksHandshake(core, in, *c);
    else if (in.type == "mixed") req = co_await httpHandshake(core, in, *c, first);
    if (!req) {
        c->close();
        co_return;
    }

    ConnMeta meta;
    meta.inbound = in.tag;
    meta.host = req->host;
    meta.port = req->port;
    // An IPv6 literal keeps its canonical form so that prefixes match it.
    if (auto ip = meta.ip()) meta.host = ip->str();
    Decision d = core.router.decide(meta);
    bool replied = false;
    if (d.kind == Decision::needSniff) {
        // A plain HTTP request already has its rewritten head in pre, so there is something to
        // sniff without reading more.
        std::string first_bytes = req->pre;
        if (first_bytes.empty()) {
            // The client speaks only after our answer, so answer first and listen briefly.
            co_await replyOk(req->kind, *c);
            replied = true;
            std::string buf(16 * 1024, '\0');
            boost::system::error_code ec;
            // Cancels the read but leaves the socket open, because a silent client still has to be
            // served.
            Deadline wait(core.io, kSniffWait, [c] {
                boost::system::error_code ignored;
                c->client.cancel(ignored);
            });
            size_t n = co_await c->client.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
            wait.cancel();
            // An aborted read is the normal result of the short wait and leads on with empty
            // bytes; other errors mean that the client is gone.
            if (ec && ec != asio::error::operation_aborted) {
                c->close();
                co_return;
            }
            req->pre.assign(buf.data(), ec ? 0 : n);
            core.up += req->pre.size();
        }
        sniff(req->pre, meta);
        // Continues at the rule where the first pass stopped, now with what sniffing added to
        // meta.
        d = core.router.decide(meta, d.nextRule);
    }
    if (d.kind == Decision::hijackDns) {
        if (!replied) co_await replyOk(req->kind, *c);
        // A DNS stream may stay open for long, so the handshake limit must not apply to it.
        handshake.cancel();
        co_await core.serveDnsStream(c, req->pre);
        co_return;
    }

    Dialed dl = co_await core.dial(d.outbound, d.host, d.port);
    if (!dl.sock) {
        const Outbound* ob = core.cfg.outbound(dl.outbound);
        if (ob && ob->isChannel() && !core.testRelay) core.log.error("inbound " + in.tag + ": " + dl.error);
        else if (dl.reply == Reply::notAllowed) core.log.info("inbound " + in.tag + ": " + dl.error);
        else core.log.warn("inbound " + in.tag + ": " + dl.error);
        // A client that has already been told of success cannot be sent a refusal; for it, closing
        // the connection is the only sign.
        if (!replied) co_await refuse(req->kind, *c, dl.reply);
        c->close();
        co_return;
    }
    // The handshake deadline may have fired during the dial. The new socket is then dropped with
    // dl, since close() has already run and would not close an upstream attached now.
    if (c->closed) co_return;
    c->upstream = std::move(dl.sock);
    // Core::select compares these two fields to find the connections to cut when a selector
    // changes.
    c->outbound = dl.outbound;
    c->via = dl.via;
    core.log.debug("inbound " + in.tag + ": " + meta.host + ":" + std::to_string(meta.port) + " through " +
                   (dl.via.empty() ? "" : dl.via + "/") + dl.outbound);
    if (!replied) co_await replyOk(req->kind, *c);
    // Without this the deadline would close a working connection in the middle of its transfer.
    handshake.cancel();
    co_await core.carry(c, req->pre);
}

awaitable<void> acceptInboundLoop(Core& core, const Inbound& in, tcp::acceptor& acc) {
    while (!core.stopping) {
        boost::system::error_code ec;
        tcp::socket s = co_await acc.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (core.stopping || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        // Small writes, such as handshake replies, go out at once instead of waiting to be merged.
        // A failure to set the option is ignored.
        s.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Conn>(core, std::move(s));
        // serveDnsStream passes this tag to the router, so that DNS rules can depend on the
        // inbound.
        c->inbound = in.tag;
        // Each client has a coroutine of its own, so a slow handshake does not hold up the next
        // accept.
        asio::co_spawn(core.io, serve(core, in, c), asio::detached);
    }
}

}  // namespace

// Returns at once; the loop runs on core.io. It keeps references to the core, the inbound and the
// acceptor, so all three must outlive it.
void startInbound(Core& core, const Inbound& in, tcp::acceptor& acc) { asio::co_spawn(core.io, acceptInboundLoop(core, in, acc), asio::detached); }

}  // namespace velor::netcore
