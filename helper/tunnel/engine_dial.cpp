/*
 * Reaches the engine in two layers: a loopback TCP dial whose other end is vouched for, then a
 * SOCKS5 login and CONNECT over that same connection. A failure at either layer returns its error
 * at once and hands no connection on.
 */
#include "helper/tunnel/engine_dial.h"


namespace velor {

Result<netConn> dialEnginePort(const callContext& ctx, int port, const engineHolder& engine) {
    auto conn = dialTCP("127.0.0.1", port, ctx);
    if (!conn) return fail(conn.error());
    // The secret follows on this connection: nothing goes out before the other end is the engine's.
    if (Status st = vouchEngineConnection(conn->fd(), port, engine); !st) return fail(st.error());
    return conn;
}

Result<netConn> dialEngineEntry(const callContext& ctx, const engineEntry& entry, const socksTarget& to) {
    auto conn = dialEnginePort(ctx.bounded(entry.connectLimit), entry.port, entry.engine);
    if (!conn) return fail(conn.error());
    // The handshake limit starts counting here, so a slow dial does not use it up.
    conn->setDeadline(ctx.bounded(entry.handshakeLimit).deadline);
    if (Status st = socks5Connect(*conn, entry.user, entry.password, to, entry.words); !st) return fail(st.error());
    // Left in place, the handshake's shorter deadline would cut off the caller's own traffic
    // later.
    conn->setDeadline(ctx.deadline);
    return conn;
}

engineEntry loopEntry(int port, const std::string& secret, const engineHolder& engine) {
    engineEntry e;
    e.port = port;
    e.engine = engine;
    e.user = kEngineUser;
    e.password = secret;
    e.words.noMethod = "канал не отвечает";
    e.words.tooLong = "socks: поле длиннее 255 байт";
    e.words.badPassword = "ядро не приняло пароль";
    e.words.refused = [](int code) { return "канал отказал: код " + std::to_string(code); };
    return e;
}

}  // namespace velor
