// The dialers of everything that carries an engine's secret: its loopback
// ports, vouched for before the connection is handed on, and its SOCKS5
// entries behind them. The HTTP client (helper/net/http.h) dials through these.
#pragma once

#include <chrono>
#include <string>

#include "common/call_context.h"
#include "common/result.h"
#include "helper/net/conn.h"
#include "helper/net/socks.h"
#include "helper/tunnel/engine.h"

namespace velor {

// 127.0.0.1:port dialled within ctx, handed on only once the other end is
// vouched for as engine's (vouchEngineConnection); the dial's or the
// vouching's error as it came.
Result<netConn> dialEnginePort(const callContext& ctx, int port, const engineHolder& engine);

// An engine's SOCKS5 entry on 127.0.0.1: who must hold it, the login, the
// client's words for a refusal, and the limits of the steps (0: the caller's
// deadline alone).
struct engineEntry {
    int port = 0;
    engineHolder engine;
    std::string user;
    std::string password;
    socksWords words;
    std::chrono::milliseconds connectLimit{0};    // the dial, from its start
    std::chrono::milliseconds handshakeLimit{0};  // the SOCKS5 exchange, from the vouching
};

// dialEnginePort within connectLimit, then the CONNECT to `to` within
// handshakeLimit; the connection is handed on with ctx's deadline.
Result<netConn> dialEngineEntry(const callContext& ctx, const engineEntry& entry, const socksTarget& to);

// The entries the user helper's loops and the update channel use: user
// "velor" with secret, and "канал не отвечает", "ядро не приняло пароль",
// "канал отказал: код %d" for the refusals ("socks: поле длиннее 255 байт" for
// a field too long).
engineEntry loopEntry(int port, const std::string& secret, const engineHolder& engine);

}  // namespace velor
