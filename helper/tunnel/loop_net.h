// What the user helper's loops speak over the shared sockets of helper/net: the
// SOCKS5 exchange of the probe and the speed check, and the probe's one-line
// answer.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"
#include "helper/net/conn.h"

namespace velor {

// The SOCKS5 exchange with user name and password and a CONNECT to a name.
// Errors: "канал не отвечает" (method refused), "ядро не приняло пароль",
// "канал отказал: код %d", "неизвестный вид адреса", or the transport's error.
Status socksConnect(netConn& c, const std::string& user, const std::string& password, const std::string& host,
                    int port);

// One line up to and without its line feed, read through a buffer of at most max
// bytes; the transport's error, "EOF" when the stream ends first.
Result<std::string> readLine(netConn& c, size_t max);

}  // namespace velor
