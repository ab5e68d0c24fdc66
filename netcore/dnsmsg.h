// DNS messages: the little the engine needs to ask for addresses and to answer
// hijacked queries. Pure functions, no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "netcore/netaddr.h"

namespace velor::netcore {

inline constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;

std::optional<std::string> buildQuery(uint16_t id, const std::string& name, uint16_t type);

struct Question {
    uint16_t id = 0;
    std::string name;
    uint16_t type = 0;
};
std::optional<Question> parseQuestion(const std::string& msg);

// Addresses of the answer section (A and AAAA records); an error for a failure rcode.
Result<std::vector<IpAddr>> parseAnswers(const std::string& msg, uint16_t expectId);

// A reply to `query` with no answers and the given rcode (0 for an empty answer, 2 for a server failure).
std::string emptyReply(const std::string& query, int rcode);

// An answer to `query` carrying the given addresses (tests' DNS server uses it).
std::string addressReply(const std::string& query, const std::vector<IpAddr>& addrs);

}  // namespace velor::netcore
