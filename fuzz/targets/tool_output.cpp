// The parsers of the system tools' text: scutil, pfctl, netstat, ifconfig,
// route, networksetup, ipconfig. What they take from it ends up in scripts and
// rules run as root, so the forms they promise are checked too.
#include "fuzz/target.h"
#include "helper/tunnel/dns_script.h"
#include "helper/tunnel/netenv.h"
#include "helper/tunnel/pf_rules.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(tool_output) {
    for (const auto& key : parseDNSKeys(input)) {
        // A mirror is written only for a key removal can take back.
        if (validServiceKey(key)) fuzz::check(removableOwnKey(mirrorKey(key)), "every mirror key is removable");
    }
    DNSEntry checked = checkedEntry(parseDNSEntry(input));
    for (const auto& s : checked.servers) fuzz::check(validServerAddress(s), "checked servers are addresses");
    for (const auto& d : checked.domains) fuzz::check(validDomainName(d), "checked domains are names");

    (void)validateProtectionHook(input, input);
    (void)validateSkippedInterfaces(input);
    if (auto token = enableToken(input)) {
        fuzz::check(!token->empty() && token->find_first_not_of("0123456789") == std::string::npos,
                    "an enable token is digits");
    }
    (void)kctlOwnerPID(input);
    (void)protectedTunnelOwned(input, 1);
    (void)controlSocketOwner(input);
    (void)tunnelOwnerPIDs(std::string(input));

    (void)parseServiceOrder(input);
    for (const auto& a : ipv4Fields(input)) fuzz::check(isIPv4(a), "IPv4 fields are addresses");
    (void)inetAddress(input);
    (void)upAndNotPointToPoint(input);
    for (const auto& a : dhcpNameServers(input)) fuzz::check(isIPv4(a), "DHCP name servers are addresses");
    (void)routeValue(input, "interface");
    (void)parseSystemResolvers(input);
    (void)snapshotLines(input);
}

}  // namespace
}  // namespace velor
