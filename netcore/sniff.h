// Sniffing: what the first bytes of a connection say about it (a TLS server
// name, an HTTP host, a DNS query) for the rules that need a protocol or a name.
#pragma once

#include <string>

#include "netcore/router.h"

namespace velor::netcore {

// Fills meta.protocol and meta.sniffedDomain from what it recognises; marks meta sniffed.
void sniff(const std::string& firstBytes, ConnMeta& meta);

}  // namespace velor::netcore
