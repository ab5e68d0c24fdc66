// Rule-based routing: the first matching rule decides; conditions within a rule
// all have to hold. Pure over the configuration and the connection's facts.
#pragma once

#include <optional>
#include <string>

#include "netcore/config.h"

namespace velor::netcore {

struct ConnMeta {
    std::string inbound;
    std::string host;  // destination as asked for: a name or an IP literal
    int port = 0;
    std::string network = "tcp";
    std::string protocol;       // what sniffing found ("tls", "http", "dns"), else empty
    std::string sniffedDomain;  // a name sniffing found for an IP destination
    std::string processPath;    // the local client's executable, when known
    bool sniffed = false;

    std::optional<IpAddr> ip() const { return IpAddr::parse(host); }
    // The name domain rules look at: the asked name, else what sniffing found.
    std::string domainName() const;
};

struct Decision {
    enum Kind { route, hijackDns, needSniff } kind = route;
    std::string outbound;
    std::string host;  // after overrides
    int port = 0;
    size_t nextRule = 0;  // where matching continues after a sniff
    int ruleIndex = -1;   // the rule that decided, -1 for final
};

class Router {
public:
    explicit Router(const Config& c) : c_(c) {}
    // Matching starts at rule `from`; a needSniff answer asks the caller to sniff
    // and call again with the decision's nextRule.
    Decision decide(const ConnMeta& m, size_t from = 0) const;
    bool matches(const Rule& r, const ConnMeta& m) const;
    // DNS server tag for a query name: the DNS rules, then the DNS final.
    std::string dnsServerFor(const std::string& name, const std::string& inbound = "") const;

private:
    bool setMatches(const std::string& tag, const ConnMeta& m) const;
    bool sniffCouldDecide(const ConnMeta& m, size_t from) const;
    bool ruleNeedsSniff(const Rule& r, const ConnMeta& m) const;
    const Config& c_;
};

}  // namespace velor::netcore
