/*
 * Speaks the client side of a SOCKS5 exchange over an already open connection, and reads one short
 * text line from such a connection. The exchange goes in lockstep: method offer, password, then
 * CONNECT, each written only after the previous answer was accepted. Any failure returns at once,
 * leaving the stream partway through the exchange.
 */
#include "helper/tunnel/loop_net.h"

#include <string_view>

#include "common/errors.h"

namespace velor {

Status socksConnect(netConn& c, const std::string& user, const std::string& password, const std::string& host,
                    int port) {
    // Each length travels as a single byte, so 256 would be sent as 0 and shift everything after
    // it.
    if (user.size() > 255 || password.size() > 255 || host.size() > 255) return fail("socks: поле длиннее 255 байт");
    unsigned char two[2];
    if (Status st = c.writeAll(std::string_view("\x05\x01\x02", 3)); !st) return st;
    if (Status st = c.readFull(reinterpret_cast<char*>(two), 2); !st) return st;
    if (two[0] != 5 || two[1] != 2) return fail("канал не отвечает");

    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    if (Status st = c.writeAll(auth); !st) return st;
    if (Status st = c.readFull(reinterpret_cast<char*>(two), 2); !st) return st;
    if (two[1] != 0) return fail("ядро не приняло пароль");

    // The explicit length keeps the zero byte; as a plain C string this would end after two bytes.
    std::string req("\x05\x01\x00\x03", 4);
    req += static_cast<char>(host.size());
    req += host;
    // The port goes high byte first: 443 is sent as 0x01 0xbb.
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    if (Status st = c.writeAll(req); !st) return st;
    unsigned char head[4];
    if (Status st = c.readFull(reinterpret_cast<char*>(head), 4); !st) return st;
    if (head[1] != 0) return fail("канал отказал: код " + std::to_string(head[1]));
    return skipSocksBoundAddress(c, head[3]);
}

Result<std::string> readLine(netConn& c, size_t max) {
    std::string line;
    char ch = 0;
    // Byte by byte: nothing after the line is taken from the socket, and the
    // line stops at max bytes even when no line feed ever comes.
    while (line.size() < max) {
        // A line cut at max is returned like a complete one, with its remainder still unread.
        auto got = c.readSome(&ch, 1);
        if (!got) return fail(got.error());
        if (*got == 0) return fail(kEOF);
        if (ch == '\n') return line;
        line += ch;
    }
    return line;
}

}  // namespace velor
