/*
 * Parses a literal into network-order bytes and refuses it when a leading prefix matches a
 * non-public range; text that parses as neither family is refused too.
 */
#include "common/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace velor {

namespace {

bool publicIPv4(const unsigned char* a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;  // 224/4 multicast, 240/4 and broadcast
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    return true;
}

}  // namespace

bool publicUnicastAddress(const std::string& text) {
    unsigned char a[16];
    if (inet_pton(AF_INET, text.c_str(), a) == 1) return publicIPv4(a);
    if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) == 0) return publicIPv4(a + 12);
    static const unsigned char zero[16] = {};
    if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
    if (a[0] == 0xff) return false;                                                  // multicast
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;                         // link-local
    if ((a[0] & 0xfe) == 0xfc) return false;                                         // unique local
    return true;
}

}  // namespace velor
