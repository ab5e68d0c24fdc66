// The SOCKS5 exchange over a connection of conn.h, as the engines' local
// entries speak it: the user-name and password method, then one CONNECT. Each
// entry's client refuses in words of its own; the bytes are the same for all.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "helper/net/conn.h"

namespace velor {

// Where the CONNECT goes: a name (address type 3), or an IPv4 literal sent as
// its four bytes (type 1).
struct socksTarget {
    std::string host;
    int port = 0;
    bool asIPv4 = false;
};

// What a client says when its entry refuses.
struct socksWords {
    std::string noMethod;     // the reply to the greeting offers no user-name and password method
    std::string tooLong;      // the user, password or name is longer than 255 bytes: nothing is sent
    std::string badPassword;  // the login is refused
    std::function<std::string(int code)> refused;  // the CONNECT is refused with the reply's code
    bool replyVersionChecked = false;              // a CONNECT reply of another version is refused too
};

// The whole exchange on c within its deadline; the words' texts, "неизвестный
// вид адреса" for a bound address of an unknown type, or the transport's error.
Status socks5Connect(netConn& c, const std::string& user, const std::string& password, const socksTarget& to,
                     const socksWords& words);

}  // namespace velor
