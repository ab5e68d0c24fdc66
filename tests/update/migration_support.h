// What the lab migration's tests share: the fixed legacy lab channel as the
// old generation lists it, and a status's error text ("" when it succeeded).
#pragma once

#include <string>

#include "common/result.h"
#include "buildinfo/settings.h"
#include "helper/channels.h"
#include "helper/update/migration.h"

namespace velor::test {

inline std::string message(const Status& st) { return st ? std::string() : st.error().message; }

inline Channel labChannel() {
    Channel c;
    c.ID = kLegacyLabChannelID;
    c.Name = "lab";
    c.Type = "quic";
    c.Server = build::legacyLabServer;
    c.Port = kLegacyLabPort;
    return c;
}

}  // namespace velor::test
