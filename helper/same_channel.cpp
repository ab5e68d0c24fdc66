/*
 * Compares two channel records by encoding each and matching the results exactly.
 */
#include "helper/same_channel.h"

namespace velor {

bool sameMigrationChannel(const Channel& left, const Channel& right) {
    auto a = encodeChannelExact(left);
    auto b = encodeChannelExact(right);
    return a && b && *a == *b;
}

}  // namespace velor
