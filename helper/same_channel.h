// Whether two channel records describe the same connection channel.
#pragma once

#include "helper/channels.h"

namespace velor {

// True when the compact JSON encodings of both records are byte for byte equal:
// every member counts, credentials included, and the order of server ports
// matters. False when either record cannot be encoded.
bool sameMigrationChannel(const Channel& left, const Channel& right);

}  // namespace velor
