// Who is at the other end of a loopback port, from the Mac's own list of TCP
// sockets: the sysctl net.inet.tcp.pcblist_n, the one netstat -anv reads. It
// is open to every user and names, for every socket, its ends, its state, the
// user that opened it and the last process that used it, root's as much as
// anyone's, which the per-process descriptor calls (libproc) would show only
// to root.
//
// The list is a run of records, each a length and a kind first, rounded up to
// 8 bytes: a header, then per socket its xsocket_n, two xsockbuf_n, an
// xsockstat_n, its xinpcb_n and its xtcpcb_n, and a trailing header. The
// public SDK leaves those records out; the leading parts read here are
// declared below as the kernel lays them out (bsd/sys/socketvar.h,
// bsd/netinet/in_pcb.h, bsd/netinet/tcp_var.h, packed to 4 bytes there as
// here), and every read is checked against the length the record gives itself.
#include <netinet/in.h>
#include <netinet/tcp_fsm.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "platform/platform.h"
#include "platform/stream_ends.h"

namespace velor::platform {

namespace {

// Record kinds.
constexpr uint32_t kKindSocket = 0x001;
constexpr uint32_t kKindReceiveBuffer = 0x002;
constexpr uint32_t kKindSendBuffer = 0x004;
constexpr uint32_t kKindStats = 0x008;
constexpr uint32_t kKindInpcb = 0x010;
constexpr uint32_t kKindTcpcb = 0x020;
constexpr uint32_t kAllOfATcpSocket =
    kKindSocket | kKindReceiveBuffer | kKindSendBuffer | kKindStats | kKindInpcb | kKindTcpcb;

// inp_vflag
constexpr unsigned char kInpIPv4 = 0x1;
constexpr unsigned char kInpIPv6 = 0x2;
// inp_flags: IN6P_IPV6_V6ONLY
constexpr int kInpIPv6Only = 0x00008000;

// The list grows between the size query and the read; a few tries, then give up.
constexpr int kReadTries = 4;
constexpr size_t kMaxListBytes = 64u << 20;

// The kernel lays these records out packed to 4 bytes: a 64-bit field may
// follow a 32-bit one without padding.
#pragma pack(push, 4)

struct RecordHead {
    uint32_t len;
    uint32_t kind;
};

struct ListHead {  // struct xinpgen
    uint32_t xig_len;
    uint32_t xig_count;
    uint64_t xig_gen;
    uint64_t xig_sogen;
};

struct SocketRecord {  // the leading part of struct xsocket_n
    uint32_t xso_len;
    uint32_t xso_kind;
    uint64_t xso_so;
    short so_type;
    uint32_t so_options;
    short so_linger;
    short so_state;
    uint64_t so_pcb;
    int xso_protocol;
    int xso_family;
    short so_qlen;
    short so_incqlen;
    short so_qlimit;
    short so_timeo;
    unsigned short so_error;
    pid_t so_pgid;
    uint32_t so_oobmark;
    uid_t so_uid;
    pid_t so_last_pid;
    pid_t so_e_pid;
};

struct Address4in6 {  // struct in_addr_4in6
    uint32_t pad[3];
    in_addr addr4;
};

struct InpcbRecord {  // the leading part of struct xinpcb_n
    uint32_t xi_len;
    uint32_t xi_kind;
    uint64_t xi_inpp;
    unsigned short inp_fport;  // network order
    unsigned short inp_lport;  // network order
    uint64_t inp_ppcb;
    uint64_t inp_gencnt;
    int inp_flags;
    uint32_t inp_flow;
    unsigned char inp_vflag;
    unsigned char inp_ip_ttl;
    unsigned char inp_ip_p;
    union {
        Address4in6 inp46_foreign;
        in6_addr inp6_foreign;
    } inp_dependfaddr;
    union {
        Address4in6 inp46_local;
        in6_addr inp6_local;
    } inp_dependladdr;
};

struct TcpcbRecord {  // the leading part of struct xtcpcb_n
    uint32_t xt_len;
    uint32_t xt_kind;
    uint64_t t_segq;
    int t_dupacks;
    int t_timer[4];  // TCPT_NTIMERS_EXT
    int t_state;
};

#pragma pack(pop)

static_assert(offsetof(SocketRecord, so_pcb) == 28 && offsetof(SocketRecord, so_uid) == 64);
static_assert(offsetof(InpcbRecord, inp_ppcb) == 20 && offsetof(InpcbRecord, inp_vflag) == 44);
static_assert(offsetof(TcpcbRecord, t_state) == 36);

size_t roundUp64(size_t n) { return n > 0 ? ((n - 1) | 7u) + 1 : 8; }

// One TCP socket of the list, as far as the questions here need it.
struct Pcb {
    bool v4 = false, v6 = false, v6only = false;
    unsigned char local[16] = {}, remote[16] = {};  // the first 4 bytes for IPv4
    uint16_t localPort = 0, remotePort = 0;         // host order
    int state = -1;
    uid_t uid = 0;
    pid_t pid = 0;
};

Result<std::vector<char>> readList() {
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        size_t len = 0;
        if (::sysctlbyname("net.inet.tcp.pcblist_n", nullptr, &len, nullptr, 0) != 0)
            return sysError("sysctl net.inet.tcp.pcblist_n", errno);
        len += len / 4 + 4096;  // room for what opens meanwhile
        if (len > kMaxListBytes) return fail("sysctl net.inet.tcp.pcblist_n: list too long");
        std::vector<char> buf(len);
        if (::sysctlbyname("net.inet.tcp.pcblist_n", buf.data(), &len, nullptr, 0) == 0) {
            buf.resize(len);
            return buf;
        }
        if (errno != ENOMEM) return sysError("sysctl net.inet.tcp.pcblist_n", errno);
    }
    return fail("sysctl net.inet.tcp.pcblist_n: the list keeps growing");
}

template <class T>
bool readRecord(const char* at, uint32_t len, T& out) {
    if (len < sizeof(T)) return false;
    std::memcpy(&out, at, sizeof(T));
    return true;
}

Result<std::vector<Pcb>> tcpSockets() {
    auto list = readList();
    if (!list) return list.error();
    const std::vector<char>& buf = *list;
    ListHead head{};
    if (buf.size() < sizeof head) return fail("sysctl net.inet.tcp.pcblist_n: short list");
    std::memcpy(&head, buf.data(), sizeof head);

    std::vector<Pcb> out;
    SocketRecord so{};
    InpcbRecord inp{};
    TcpcbRecord tp{};
    uint32_t seen = 0;
    for (size_t off = roundUp64(head.xig_len); off + sizeof(RecordHead) <= buf.size();) {
        RecordHead r{};
        std::memcpy(&r, buf.data() + off, sizeof r);
        // The trailing header is as short as the leading one.
        if (r.len <= sizeof(ListHead) || off + r.len > buf.size()) break;
        const char* at = buf.data() + off;
        bool ok = true;
        switch (r.kind) {
            case kKindSocket: ok = readRecord(at, r.len, so); break;
            case kKindInpcb: ok = readRecord(at, r.len, inp); break;
            case kKindTcpcb: ok = readRecord(at, r.len, tp); break;
            default: break;
        }
        if (!ok) return fail("sysctl net.inet.tcp.pcblist_n: record shorter than expected");
        seen |= r.kind;
        off += roundUp64(r.len);
        if ((seen & kAllOfATcpSocket) != kAllOfATcpSocket) continue;
        seen = 0;
        // A socket freed while the list was copied out.
        if (inp.inp_gencnt > head.xig_gen || so.xso_protocol != IPPROTO_TCP) continue;
        Pcb p;
        p.v4 = (inp.inp_vflag & kInpIPv4) != 0;
        p.v6 = (inp.inp_vflag & kInpIPv6) != 0;
        p.v6only = (inp.inp_flags & kInpIPv6Only) != 0;
        if (p.v6) {
            std::memcpy(p.local, &inp.inp_dependladdr.inp6_local, 16);
            std::memcpy(p.remote, &inp.inp_dependfaddr.inp6_foreign, 16);
        } else {
            std::memcpy(p.local, &inp.inp_dependladdr.inp46_local.addr4, 4);
            std::memcpy(p.remote, &inp.inp_dependfaddr.inp46_foreign.addr4, 4);
        }
        p.localPort = ntohs(inp.inp_lport);
        p.remotePort = ntohs(inp.inp_fport);
        p.state = tp.t_state;
        p.uid = so.so_uid;
        p.pid = so.so_last_pid;
        out.push_back(p);
    }
    return out;
}

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const unsigned char kLoopbackV4[4] = {127, 0, 0, 1};

bool isZero(const unsigned char* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i]) return false;
    return true;
}

// One end of a loopback connection: an IPv4 address (also when an IPv6
// socket shows it mapped) or an IPv6 one, and the port in host order.
struct End {
    bool v4 = true;
    unsigned char addr[16] = {};
    uint16_t port = 0;
};

bool endOf(const sockaddr_storage& ss, End& e) {
    if (ss.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(e.addr, &s4.sin_addr, 4);
        e.port = ntohs(s4.sin_port);
        return e.addr[0] == 127;
    }
    if (ss.ss_family != AF_INET6) return false;
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const auto* a = reinterpret_cast<const unsigned char*>(&s6.sin6_addr);
    e.port = ntohs(s6.sin6_port);
    if (std::memcmp(a, kMappedPrefix, 12) == 0) {
        std::memcpy(e.addr, a + 12, 4);
        return e.addr[0] == 127;
    }
    e.v4 = false;
    std::memcpy(e.addr, a, 16);
    return IN6_IS_ADDR_LOOPBACK(&s6.sin6_addr);
}

// The socket's near or far address is this end's address.
bool sameAddress(const Pcb& p, const unsigned char* sockAddr, const End& e) {
    if (e.v4) {
        if (!p.v6) return std::memcmp(sockAddr, e.addr, 4) == 0;
        return std::memcmp(sockAddr, kMappedPrefix, 12) == 0 && std::memcmp(sockAddr + 12, e.addr, 4) == 0;
    }
    return p.v6 && std::memcmp(sockAddr, e.addr, 16) == 0;
}

}  // namespace

Result<std::vector<std::vector<SocketOwner>>> loopbackListeners(const std::vector<uint16_t>& ports) {
    auto sockets = tcpSockets();
    if (!sockets) return sockets.error();
    std::vector<std::vector<SocketOwner>> out;
    for (uint16_t port : ports) {
        std::vector<SocketOwner> exact, wildcard;
        for (const auto& p : *sockets) {
            if (p.state != TCPS_LISTEN || p.localPort != port) continue;
            SocketOwner o;
            o.uid = p.uid;
            if (p.pid > 0) o.pid = p.pid;
            if (p.v6) {
                if (std::memcmp(p.local, kMappedPrefix, 12) == 0 && std::memcmp(p.local + 12, kLoopbackV4, 4) == 0)
                    exact.push_back(o);
                else if (isZero(p.local, 16) && !p.v6only)
                    wildcard.push_back(o);
            } else if (std::memcmp(p.local, kLoopbackV4, 4) == 0) {
                exact.push_back(o);
            } else if (isZero(p.local, 4)) {
                wildcard.push_back(o);
            }
        }
        // A listener on the address itself takes the connection before one on the wildcard.
        out.push_back(exact.empty() ? std::move(wildcard) : std::move(exact));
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
    End ours, theirs;
    if (!endOf(ends->near, ours) || !endOf(ends->far, theirs) || ours.v4 != theirs.v4)
        return fail(kNotLoopbackConnection);
    auto sockets = tcpSockets();
    if (!sockets) return sockets.error();
    // The socket at the other end has our far end as its near end, and the other way round.
    for (const auto& p : *sockets) {
        if (p.state == TCPS_LISTEN || p.localPort != theirs.port || p.remotePort != ours.port) continue;
        if (sameAddress(p, p.local, theirs) && sameAddress(p, p.remote, ours)) return p.uid;
    }
    return fail("sysctl net.inet.tcp.pcblist_n: no socket at the other end", ENOENT);
}

}  // namespace velor::platform
