/*
 * Logs in to a SOCKS5 proxy by user name and password and asks it for one CONNECT. The request is
 * built before anything is written, so a bad target fails with nothing sent. Each step then writes
 * one message and reads an answer of known length; the first failure ends the exchange.
 */
#include "helper/net/socks.h"

#include <arpa/inet.h>

#include <string_view>

namespace velor {

namespace {

// After a reply's first four bytes: reads and drops the bound address whose
// type the fourth byte gave (1: IPv4, 3: a name, 4: IPv6, with the port).
Status skipBoundAddress(netConn& c, unsigned char type) {
    // Each size includes the two port bytes. The largest is a 255-byte name, 255 + 2 = 257, which
    // fits buf.
    size_t skip = 0;
    switch (type) {
        case 1: skip = 6; break;
        case 4: skip = 18; break;
        case 3: {
            unsigned char n = 0;
            if (Status st = c.readFull(reinterpret_cast<char*>(&n), 1); !st) return st;
            skip = size_t(n) + 2;
            break;
        }
        default: return fail("неизвестный вид адреса");
    }
    char buf[258];
    return c.readFull(buf, skip);
}

Result<std::string> connectRequest(const socksTarget& to) {
    // The explicit length keeps the trailing zero byte, which a plain C string would lose.
    std::string req("\x05\x01\x00", 3);
    if (to.asIPv4) {
        unsigned char a[4];
        if (::inet_pton(AF_INET, to.host.c_str(), a) != 1) return fail("socks: не адрес IPv4: " + to.host);
        req += '\x01';
        req.append(reinterpret_cast<const char*>(a), sizeof a);
    } else {
        req += '\x03';
        // One length byte is enough: socks5Connect has already refused names over 255 bytes.
        req += static_cast<char>(to.host.size());
        req += to.host;
    }
    // High byte first: port 443 goes out as 0x01 0xBB.
    req += static_cast<char>((to.port >> 8) & 0xff);
    req += static_cast<char>(to.port & 0xff);
    return req;
}

}  // namespace

Status socks5Connect(netConn& c, const std::string& user, const std::string& password, const socksTarget& to,
                     const socksWords& words) {
    // An IPv4 target is exempt from the length check because its text never goes out, only four
    // bytes.
    if (user.size() > 255 || password.size() > 255 || (!to.asIPv4 && to.host.size() > 255)) return fail(words.tooLong);
    auto connect = connectRequest(to);
    if (!connect) return fail(connect.error());
    unsigned char two[2];
    if (Status st = c.writeAll(std::string_view("\x05\x01\x02", 3)); !st) return st;
    if (Status st = c.readFull(reinterpret_cast<char*>(two), 2); !st) return st;
    if (two[0] != 5 || two[1] != 2) return fail(words.noMethod);

    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    if (Status st = c.writeAll(auth); !st) return st;
    if (Status st = c.readFull(reinterpret_cast<char*>(two), 2); !st) return st;
    if (two[1] != 0) return fail(words.badPassword);

    if (Status st = c.writeAll(*connect); !st) return st;
    unsigned char head[4];
    if (Status st = c.readFull(reinterpret_cast<char*>(head), 4); !st) return st;
    if ((words.replyVersionChecked && head[0] != 5) || head[1] != 0) return fail(words.refused(head[1]));
    return skipBoundAddress(c, head[3]);
}

}  // namespace velor
