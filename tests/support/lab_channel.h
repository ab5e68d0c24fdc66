// The quic lab channels the engine's and the guard's tests configure: a lab
// server on port 443 behind the salamander transport, named by its id. The
// passwords are the test's own: the real engine is started with them, the
// engine doubles only carry them.
#pragma once

#include <string>
#include <utility>

#include "helper/channels.h"

namespace velor::test {

inline Channel quicLabChannel(std::string id, std::string server, std::string password, std::string obfsPassword) {
    Channel c;
    c.ID = std::move(id);
    c.Name = c.ID;
    c.Type = "quic";
    c.Server = std::move(server);
    c.Port = 443;
    c.Password = std::move(password);
    c.ObfsPassword = std::move(obfsPassword);
    c.Transport = "salamander";
    return c;
}

}  // namespace velor::test
