// Who is at the other end of a loopback port, from what Linux keeps of its
// sockets: the kernel's socket tables of this process's network namespace
// (sock_diag over netlink: one exact lookup for a connection, a dump of the
// listeners for the ports asked), and for a listener's process the descriptor
// tables under /proc that this process may read.
//
// The tables show three kinds of TCP socket. A full one carries its user
// (for one still in its listener's accept queue the listener's, copied when
// the kernel made it) and always the INET_DIAG_SHUTDOWN attribute. A request
// (a connection the listener has not taken into its queue yet, as with
// TCP_DEFER_ACCEPT until data comes) and a time-wait remnant of a closed one
// show uid 0 and inode 0 and no such attribute: they have no user of their
// own, and a request is its listener's.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "common/errors.h"
#include "common/fd.h"
#include "platform/platform.h"
#include "platform/stream_ends.h"

namespace velor::platform {

namespace {

constexpr uint32_t kAnyState = ~0u;
constexpr uint32_t kListenState = 1u << 10;  // TCP_LISTEN
constexpr uint8_t kSynRecv = 3;              // TCP_SYN_RECV, as the tables show a request
// A dump of listeners is short; past this many answers something is wrong.
constexpr size_t kMaxEntries = 65536;

struct TableEntry {
    int family = 0;
    uint8_t state = 0;
    uid_t uid = 0;
    uint32_t inode = 0;
    uint32_t device = 0;  // the interface it is bound to; 0 for none
    std::array<unsigned char, 16> local{}, remote{};  // the first 4 bytes for IPv4
    uint16_t localPort = 0, remotePort = 0;           // host order
    bool v6only = false;
    bool full = false;  // a socket of its own, not a request or a time-wait remnant
};

TableEntry entryOf(const inet_diag_msg& m, size_t attrBytes) {
    TableEntry e;
    e.family = m.idiag_family;
    e.state = m.idiag_state;
    e.uid = m.idiag_uid;
    e.inode = m.idiag_inode;
    e.device = m.id.idiag_if;
    std::memcpy(e.local.data(), m.id.idiag_src, 16);
    std::memcpy(e.remote.data(), m.id.idiag_dst, 16);
    e.localPort = ntohs(m.id.idiag_sport);
    e.remotePort = ntohs(m.id.idiag_dport);
    // The kernel names every IPv6 socket's v6-only setting among the
    // attributes, and every full socket's shutdown state.
    const auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&m) + NLMSG_ALIGN(sizeof m));
    auto left = static_cast<unsigned int>(attrBytes);
    for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1)
            e.v6only = *static_cast<const unsigned char*>(RTA_DATA(attr)) != 0;
        if (attr->rta_type == INET_DIAG_SHUTDOWN) e.full = true;
    }
    return e;
}

// TCP sockets of one family from the kernel's tables: every one in states
// (a bit per state), or with exact the one whose ends it names.
Result<std::vector<TableEntry>> askTables(int family, uint32_t states, const inet_diag_sockid* exact) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return sysError("socket tables", errno);
    timeval patience{2, 0};  // the kernel answers at once; this only bounds a wedged one
    ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    struct {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } req{};
    req.head.nlmsg_len = sizeof req;
    req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.head.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP));
    req.head.nlmsg_seq = 1;
    req.body.sdiag_family = static_cast<uint8_t>(family);
    req.body.sdiag_protocol = IPPROTO_TCP;
    req.body.idiag_states = states;
    if (exact) req.body.id = *exact;
    req.body.id.idiag_cookie[0] = req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(nl.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) break;
        if (errno != EINTR) return sysError("socket tables", errno);
    }

    std::vector<TableEntry> out;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("socket tables", errno == EAGAIN ? ETIMEDOUT : errno);
        if (n == 0) return fail("socket tables: no answer");
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_DONE) return out;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("socket tables: bad answer");
                int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (err == 0) return out;
                return sysError("socket tables", err);
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            out.push_back(entryOf(*m, h->nlmsg_len - NLMSG_LENGTH(sizeof *m)));
            if (out.size() > kMaxEntries) return fail("socket tables: too many sockets");
        }
        // An exact lookup is answered by one message, without an end marker.
        if (exact) return out;
    }
}

bool isLoopbackV4(const unsigned char* a) { return a[0] == 127; }

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const unsigned char kLoopbackV4[4] = {127, 0, 0, 1};

bool isMapped(const unsigned char* a16) { return std::memcmp(a16, kMappedPrefix, 12) == 0; }

bool isZero(const unsigned char* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i]) return false;
    return true;
}

// The process among those this one may look into whose descriptors include
// each of the sockets, by inode; the ones found.
std::map<uint32_t, pid_t> holdersOf(const std::set<uint32_t>& inodes) {
    std::map<uint32_t, pid_t> found;
    if (inodes.empty()) return found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* de = ::readdir(proc)) {
        if (found.size() == inodes.size()) break;
        char* end = nullptr;
        long pid = std::strtol(de->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0') continue;
        std::string dir = std::string("/proc/") + de->d_name + "/fd";
        // Another user's process (or one gone meanwhile) keeps its table to itself.
        DIR* fds = ::opendir(dir.c_str());
        if (!fds) continue;
        while (dirent* fe = ::readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            char link[64];
            ssize_t n = ::readlinkat(::dirfd(fds), fe->d_name, link, sizeof link - 1);
            if (n <= 8) continue;
            link[n] = '\0';
            if (std::strncmp(link, "socket:[", 8) != 0) continue;
            auto inode = static_cast<uint32_t>(std::strtoul(link + 8, nullptr, 10));
            if (inodes.count(inode) && !found.count(inode)) found[inode] = static_cast<pid_t>(pid);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

// One end of a loopback connection: an IPv4 address (also when an IPv6
// socket shows it mapped) or an IPv6 one, and the port in host order.
struct End {
    bool v4 = true;
    unsigned char addr[16] = {};  // the first 4 bytes for IPv4
    uint16_t port = 0;
};

std::optional<End> endOf(const sockaddr_storage& ss) {
    End e;
    if (ss.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(e.addr, &s4.sin_addr, 4);
        e.port = ntohs(s4.sin_port);
        if (!isLoopbackV4(e.addr)) return std::nullopt;
        return e;
    }
    if (ss.ss_family != AF_INET6) return std::nullopt;
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const auto* a = reinterpret_cast<const unsigned char*>(&s6.sin6_addr);
    e.port = ntohs(s6.sin6_port);
    if (isMapped(a)) {
        std::memcpy(e.addr, a + 12, 4);
        if (!isLoopbackV4(e.addr)) return std::nullopt;
        return e;
    }
    if (!IN6_IS_ADDR_LOOPBACK(&s6.sin6_addr)) return std::nullopt;
    e.v4 = false;
    std::memcpy(e.addr, a, 16);
    return e;
}

// The address as a socket of family holds it: IPv4 ends of an IPv6 socket are mapped.
void addressIn(int family, const End& e, unsigned char* out16) {
    std::memset(out16, 0, 16);
    if (family == AF_INET) {
        std::memcpy(out16, e.addr, 4);
    } else if (e.v4) {
        std::memcpy(out16, kMappedPrefix, 12);
        std::memcpy(out16 + 12, e.addr, 4);
    } else {
        std::memcpy(out16, e.addr, 16);
    }
}

// A family whose tables the kernel does not keep (no IPv6) has no sockets.
bool noSuchTable(const Error& e) { return e.code == ENOENT || e.code == EAFNOSUPPORT || e.code == EPROTONOSUPPORT; }

// Every TCP listener of this network, of both families.
Result<std::vector<TableEntry>> listenerTable() {
    std::vector<TableEntry> all;
    for (int family : {AF_INET, AF_INET6}) {
        auto listening = askTables(family, kListenState, nullptr);
        if (!listening) {
            if (family == AF_INET6 && noSuchTable(listening.error())) continue;
            return listening.error();
        }
        all.insert(all.end(), listening->begin(), listening->end());
    }
    return all;
}

// The listeners among all that would take a connection to end: those bound to
// its address, or when there are none, those bound to the wildcard (for IPv4
// also IPv6 ones that take IPv4 as well). Given a device, those bound to
// another one take nothing that comes in on it.
std::vector<TableEntry> listenersTaking(const std::vector<TableEntry>& all, const End& to, uint32_t device) {
    std::vector<TableEntry> exact, wildcard;
    for (const auto& e : all) {
        if (e.localPort != to.port) continue;
        if (device && e.device && e.device != device) continue;
        const unsigned char* a = e.local.data();
        if (e.family == AF_INET) {
            if (!to.v4) continue;
            if (std::memcmp(a, to.addr, 4) == 0) exact.push_back(e);
            else if (isZero(a, 4)) wildcard.push_back(e);
        } else if (to.v4) {
            if (isMapped(a) && std::memcmp(a + 12, to.addr, 4) == 0) exact.push_back(e);
            else if (isZero(a, 16) && !e.v6only) wildcard.push_back(e);
        } else {
            if (std::memcmp(a, to.addr, 16) == 0) exact.push_back(e);
            else if (isZero(a, 16)) wildcard.push_back(e);
        }
    }
    // A listener on the address itself takes the connection before one on the wildcard.
    return exact.empty() ? wildcard : exact;
}

// The user of the listener that a connection to end came in to, on device:
// an error unless the tables show such listeners, all of one user.
Result<uid_t> listenerUser(const End& to, uint32_t device) {
    auto all = listenerTable();
    if (!all) return all.error();
    auto taking = listenersTaking(*all, to, device);
    if (taking.empty()) return fail("socket tables: no listener at the other end", ENOENT);
    for (const auto& e : taking)
        if (e.uid != taking.front().uid) return fail("socket tables: listeners of several users at the other end");
    return taking.front().uid;
}

}  // namespace

Result<std::vector<std::vector<SocketOwner>>> loopbackListeners(const std::vector<uint16_t>& ports) {
    auto all = listenerTable();
    if (!all) return all.error();
    std::vector<std::vector<TableEntry>> chosen;
    std::set<uint32_t> inodes;
    for (uint16_t port : ports) {
        End to;
        std::memcpy(to.addr, kLoopbackV4, 4);
        to.port = port;
        chosen.push_back(listenersTaking(*all, to, 0));
        for (const auto& e : chosen.back()) inodes.insert(e.inode);
    }
    // One look through /proc for every port's listeners.
    auto holders = holdersOf(inodes);
    std::vector<std::vector<SocketOwner>> out;
    for (const auto& listeners : chosen) {
        std::vector<SocketOwner> owners;
        for (const auto& e : listeners) {
            SocketOwner o;
            o.uid = e.uid;
            if (auto it = holders.find(e.inode); it != holders.end()) o.pid = it->second;
            owners.push_back(o);
        }
        out.push_back(std::move(owners));
    }
    return out;
}

Result<std::vector<SocketOwner>> loopbackListeners(uint16_t port) {
    auto each = loopbackListeners(std::vector<uint16_t>{port});
    if (!each) return each.error();
    return std::move(each->front());
}

Result<uid_t> loopbackPeerUID(int fd) {
    auto ends = connectedStreamEnds(fd);
    if (!ends) return fail(kNotLoopbackConnection);
    auto ours = endOf(ends->near), theirs = endOf(ends->far);
    if (!ours || !theirs || ours->v4 != theirs->v4) return fail(kNotLoopbackConnection);
    // Loopback connections come in on the loopback device; a lookup that
    // names it finds sockets bound to it as well as those bound to none.
    const uint32_t lo = ::if_nametoindex("lo");
    if (lo == 0) return sysError("socket tables: loopback device", errno);

    // The socket at the other end has our far end as its near end, and the
    // other way round. An IPv4 connection may end in an IPv4 socket or in an
    // IPv6 one that takes IPv4.
    std::vector<int> families = ours->v4 ? std::vector<int>{AF_INET, AF_INET6} : std::vector<int>{AF_INET6};
    for (int family : families) {
        inet_diag_sockid ask{};
        size_t n = family == AF_INET ? 4 : 16;
        addressIn(family, *theirs, reinterpret_cast<unsigned char*>(ask.idiag_src));
        addressIn(family, *ours, reinterpret_cast<unsigned char*>(ask.idiag_dst));
        ask.idiag_sport = htons(theirs->port);
        ask.idiag_dport = htons(ours->port);
        ask.idiag_if = lo;
        auto found = askTables(family, kAnyState, &ask);
        if (!found) {
            if (found.error().code == ENOENT || noSuchTable(found.error())) continue;
            return found.error();
        }
        // A lookup that finds no connection may answer with the port's
        // listener: only the exact ends count.
        for (const auto& e : *found) {
            if (e.localPort != theirs->port || e.remotePort != ours->port ||
                std::memcmp(e.local.data(), ask.idiag_src, n) != 0 || std::memcmp(e.remote.data(), ask.idiag_dst, n) != 0)
                continue;
            // A full socket's own user; but some kernels show root for every
            // socket without a file of its own (not yet accepted, or closed by
            // its program), whoever's it is, and then, as for a request, the
            // listener tells.
            if (e.full && (e.uid != 0 || e.inode != 0)) return e.uid;
            if (e.full || e.state == kSynRecv) return listenerUser(*theirs, lo);
            // A time-wait remnant: the connection is over and has no user.
            return fail("socket tables: the socket at the other end is closed", ENOTCONN);
        }
    }
    return fail("socket tables: no socket at the other end", ENOENT);
}

}  // namespace velor::platform
