/*
 * Reads the state of the Mac's network by running the system's command-line tools and parsing
 * their text. The parsers are pure functions over text; the readers run a tool through the given
 * runner, pass its output to a parser and turn any failure into an empty or false result. Choosing
 * the physical interface and the network's resolvers both start from the first enabled service
 * that is online. No state is kept between calls, so two readings made one after another may
 * describe different moments.
 */
#include "helper/tunnel/netenv.h"

#include <array>
#include <optional>

#include "common/text.h"
#include "platform/platform.h"

namespace velor {

namespace {

constexpr const char* kRoute = "/sbin/route";
constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
constexpr const char* kIfconfig = "/sbin/ifconfig";
constexpr const char* kIpconfig = "/usr/sbin/ipconfig";
constexpr const char* kScutil = "/usr/sbin/scutil";
constexpr const char* kNetstat = "/usr/sbin/netstat";

// The engine's own addresses never count as the network's resolvers: its tun
// range and the address the system DNS is redirected to.
constexpr std::string_view kEngineRange = "172.19.";
constexpr std::string_view kRedirectionAddress = "203.0.113.53";
constexpr const char* kFallbackPrimary = "1.1.1.1";

// A tool's standard output; nothing when it cannot run or exits non-zero.
std::optional<std::string> toolText(const toolRunner& run, const char* path, std::vector<std::string> args) {
    // A tool that could not start and one that exited with an error look the same to callers.
    auto r = run(platform::ToolRun{path, std::move(args), std::nullopt});
    if (!r || r->status != 0) return std::nullopt;
    return std::move(r->out);
}

std::vector<std::string> lines(std::string_view text) { return split(text, '\n'); }

// The parts of an address that isIPv4 accepted.
std::array<int, 4> octets(std::string_view ip) {
    // The text must have passed isIPv4: with fewer than four parts the loop would read past the
    // end of parts, and std::stoi throws on a part without digits.
    std::array<int, 4> o{};
    auto parts = split(ip, '.');
    for (size_t i = 0; i < 4; ++i) o[i] = std::stoi(parts[i]);
    return o;
}

// RFC 1918 space: a resolver there belongs to the local or corporate network.
bool privateIPv4(std::string_view ip) {
    auto o = octets(ip);
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

// The first online service in the system's order; nothing when none or when
// networksetup fails.
std::optional<service> firstOnlineService(const toolRunner& run) {
    auto order = toolText(run, kNetworksetup, {"-listnetworkserviceorder"});
    if (!order) return std::nullopt;
    // Each candidate costs one ifconfig run, and the search stops at the first that is online.
    for (auto& s : parseServiceOrder(*order))
        if (deviceOnline(s.device, run)) return s;
    return std::nullopt;
}

}  // namespace

bool isIPv4(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    for (const auto& p : parts) {
        // The empty check rejects "1..2.3", and the cap of three digits keeps std::stoi below from
        // overflowing.
        if (p.empty() || p.size() > 3) return false;
        for (char c : p)
            if (c < '0' || c > '9') return false;
        // A lone "0" is accepted, "01" is not.
        if (p.size() > 1 && p[0] == '0') return false;
        if (std::stoi(p) > 255) return false;
    }
    return true;
}

std::vector<std::string> ipv4Fields(std::string_view text) {
    std::vector<std::string> out;
    for (auto& f : splitFields(text))
        if (isIPv4(f)) out.push_back(std::move(f));
    return out;
}

// Each service takes two lines: "(1) Wi-Fi" puts the name in pending, and "(Hardware Port: Wi-Fi,
// Device: en0)" completes the pair as Wi-Fi on en0. All the recognised lines begin with a
// parenthesis, so the general "(" test has to come last.
std::vector<service> parseServiceOrder(std::string_view text) {
    std::vector<service> out;
    std::string pending;
    for (const auto& raw : lines(text)) {
        std::string line = trimSpace(raw);
        if (startsWith(line, "(Hardware Port:")) {
            std::string device;
            if (auto at = line.find("Device: "); at != std::string::npos) {
                // 8 is the length of "Device: "; the closing parenthesis of the line is removed
                // next.
                device = line.substr(at + 8);
                if (endsWith(device, ")")) device.pop_back();
                device = trimSpace(device);
            }
            // A service without a device is dropped. Clearing pending afterwards keeps its name
            // from being joined to a later device.
            if (!pending.empty() && !device.empty()) out.push_back({pending, device});
            pending.clear();
        } else if (startsWith(line, "(*)")) {
            // The mark of a disabled service. With pending empty, the hardware line that follows
            // adds nothing.
            pending.clear();
        } else if (startsWith(line, "(")) {
            auto at = line.find(") ");
            // The first ") " ends the number, so parentheses inside the name survive: "(2) Dock
            // (left) port" gives "Dock (left) port".
            pending = at == std::string::npos ? std::string() : line.substr(at + 2);
        }
    }
    return out;
}

std::string inetAddress(std::string_view ifconfigOutput) {
    for (const auto& line : lines(ifconfigOutput)) {
        auto f = splitFields(line);
        // The whole field is compared, so "inet6" lines are passed over.
        if (f.empty() || f[0] != "inet") continue;
        return f.size() > 1 ? f[1] : std::string();
    }
    return {};
}

bool upAndNotPointToPoint(std::string_view ifconfigOutput) {
    std::string_view first = ifconfigOutput.substr(0, ifconfigOutput.find('\n'));
    // "<UP" matches only when UP opens the flag list, as in "flags=8863<UP,BROADCAST>".
    return first.find("<UP") != std::string_view::npos && first.find("POINTOPOINT") == std::string_view::npos;
}

std::vector<std::string> dhcpNameServers(std::string_view packet) {
    for (const auto& raw : lines(packet)) {
        std::string line = trimSpace(raw);
        if (!startsWith(line, "domain_name_server")) continue;
        auto brace = line.find('{');
        if (brace == std::string::npos) return {};
        std::string list = line.substr(brace + 1);
        for (char& c : list)
            if (c == ',' || c == '}') c = ' ';
        return ipv4Fields(list);
    }
    return {};
}

std::string routeValue(std::string_view routeOutput, std::string_view key) {
    for (const auto& line : lines(routeOutput)) {
        // The first colon: an IPv6 gateway holds more of them.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (trimSpace(std::string_view(line).substr(0, colon)) == key) return trimSpace(line.substr(colon + 1));
    }
    return {};
}

// Lines are gathered into cur until the next "resolver #" header closes it. The first block with
// servers and no domains gives the primary servers, and later ones like it are ignored. A block
// with domains is kept as corporate only when at least one of its servers is private, and then
// with all its servers, public ones included.
std::pair<std::vector<std::string>, std::vector<resolver>> parseSystemResolvers(std::string_view text) {
    struct block {
        std::vector<std::string> domains, servers;
        bool privateServer = false;
    };
    std::optional<std::vector<std::string>> primary;
    std::vector<resolver> corporate;
    block cur;
    auto close = [&] {
        if (!cur.servers.empty()) {
            if (cur.domains.empty()) {
                if (!primary) primary = cur.servers;
            } else if (cur.privateServer) {
                corporate.push_back({cur.domains, cur.servers});
            }
        }
        // Without this reset, domains and servers would leak into the next block.
        cur = block{};
    };
    for (const auto& raw : lines(text)) {
        std::string line = trimSpace(raw);
        if (startsWith(line, "resolver #")) {
            close();
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::string value = trimSpace(line.substr(colon + 1));
        if (startsWith(key, "domain") || startsWith(key, "search domain")) {
            if (!value.empty() && value != "local") cur.domains.push_back(value);
        } else if (startsWith(key, "nameserver")) {
            // Skipped servers leave no trace, so a block naming only the engine's addresses closes
            // empty and cannot become the primary one. IPv6 servers are dropped here too.
            if (!isIPv4(value) || startsWith(value, kEngineRange) || value == kRedirectionAddress) continue;
            cur.servers.push_back(value);
            if (privateIPv4(value)) cur.privateServer = true;
        }
    }
    // No header follows the last block, so it has to be closed by hand.
    close();
    return {primary.value_or(std::vector<std::string>{kFallbackPrimary}), std::move(corporate)};
}

std::string snapshotLines(std::string_view output) {
    std::string out;
    for (const auto& line : lines(output)) {
        // The tests run on the untrimmed line: "default" and "utun" must stand at its very start,
        // while the indented nameserver lines are searched anywhere.
        bool keep = startsWith(line, "default") || line.find("nameserver[0]") != std::string::npos ||
                    (startsWith(line, "utun") && line.find("flags") != std::string::npos);
        if (keep) out += "  " + trimSpace(line) + "\n";
    }
    return out;
}

long controlSocketOwner(std::string_view line) {
    for (const auto& f : splitFields(line)) {
        // Searching from the right lets the name itself hold colons: "a:b:512" gives 512.
        auto colon = f.rfind(':');
        if (colon == std::string::npos) continue;
        std::string_view tail = std::string_view(f).substr(colon + 1);
        // A process id has at most nine digits here; longer runs are not ids.
        if (tail.empty() || tail.size() > 9 || tail.find_first_not_of("0123456789") != std::string_view::npos) continue;
        // Nine digits reach 999999999 at most, which also fits the int that tunnelOwnerPIDs casts
        // it to.
        return std::stol(std::string(tail));
    }
    return -1;
}

std::vector<int> tunnelOwnerPIDs(const std::string& netstatOutput) {
    std::vector<int> pids;
    for (const auto& raw : lines(netstatOutput)) {
        std::string line = trimSpace(raw);
        if (!startsWith(line, "kctl") || !endsWith(line, "com.apple.net.utun_control")) continue;
        // A process that owns several such sockets appears once for each of them.
        if (long pid = controlSocketOwner(line); pid >= 0) pids.push_back(static_cast<int>(pid));
    }
    return pids;
}

std::string deviceAddress(const std::string& device, const toolRunner& run) {
    auto out = toolText(run, kIfconfig, {device});
    return out ? inetAddress(*out) : std::string();
}

bool deviceOnline(const std::string& device, const toolRunner& run) {
    auto out = toolText(run, kIfconfig, {device});
    return out && upAndNotPointToPoint(*out) && !inetAddress(*out).empty();
}

std::string routeDevice(const std::string& destination, const toolRunner& run) {
    auto out = toolText(run, kRoute, {"-n", "get", destination});
    return out ? routeValue(*out, "interface") : std::string();
}

bool deviceIsOurs(const std::string& device, const toolRunner& run) {
    std::string address = deviceAddress(device, run);
    return address.size() > 8 && startsWith(address, tunnelPrefix);
}

std::string egressMark(const toolRunner& run) {
    auto out = toolText(run, kRoute, {"-n", "get", "default"});
    if (!out) return {};
    std::string device = routeValue(*out, "interface");
    if (device.empty()) return {};
    return device + " " + deviceAddress(device, run) + " " + routeValue(*out, "gateway");
}

std::string physicalInterface(const toolRunner& run) {
    auto s = firstOnlineService(run);
    return s ? s->device : std::string();
}

std::vector<std::string> networkResolvers(const toolRunner& run) {
    auto s = firstOnlineService(run);
    if (!s) return {};
    if (auto manual = toolText(run, kNetworksetup, {"-getdnsservers", s->name})) {
        // Manual servers win. When none are set the tool prints a sentence, which holds no
        // address, so the DHCP packet is asked next; a manual list with only IPv6 servers ends up
        // there as well.
        if (auto servers = ipv4Fields(*manual); !servers.empty()) return servers;
    }
    auto packet = toolText(run, kIpconfig, {"getpacket", s->device});
    return packet ? dhcpNameServers(*packet) : std::vector<std::string>{};
}

std::pair<std::vector<std::string>, std::vector<resolver>> systemResolvers(const toolRunner& run) {
    auto out = toolText(run, kScutil, {"--dns"});
    // A failed tool gives an empty primary list, whereas readable output without a primary block
    // gives the fallback address, so callers can tell the two apart.
    if (!out) return {};
    return parseSystemResolvers(*out);
}

bool weOwnDefaultRoute(const toolRunner& run) {
    std::string device = routeDevice("1.1.1.1", run);
    // The second address is tried only when the first gives no device; a first answer through
    // another device is final.
    if (device.empty()) device = routeDevice("8.8.8.8", run);
    return !device.empty() && deviceIsOurs(device, run);
}

std::string networkSnapshot(const toolRunner& run) {
    const struct {
        const char* path;
        std::vector<std::string> args;
    } sources[] = {
        {kNetstat, {"-rn", "-f", "inet"}},
        {kScutil, {"--dns"}},
        {kIfconfig, {}},
    };
    std::string out;
    // A source that fails adds no lines, and the others are still kept.
    for (const auto& s : sources) out += snapshotLines(toolText(run, s.path, s.args).value_or(std::string()));
    return out;
}

}  // namespace velor
