// Who is at the other end of a loopback port, as the stand-in reads it from
// this machine's socket tables: listeners and connections of this process's
// user and of other users, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace velor::platform {
namespace {

sockaddr_storage socketAddress(const std::string& host, uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (host.find(':') == std::string::npos) {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        len = sizeof a;
    }
    return ss;
}

// In a forked child: closes every descriptor but a and b, so that the child
// holds no socket of the parent's.
void keepOnly(int a, int b) {
    const unsigned lo = static_cast<unsigned>(std::min(a, b)), hi = static_cast<unsigned>(std::max(a, b));
    if (lo > 3) ::close_range(3, lo - 1, 0);
    if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0u, 0);
}

// A listener (or a connecting client) of another process, as uid, held until
// the object goes. Built before the fork, the child only makes system calls.
class SocketOfUser {
public:
    // What a listener does with the first connection: nothing (it waits in
    // the accept queue), accept it and hold it, or accept it and close it.
    enum class Taking { never, hold, close };
    struct Plan {
        uid_t uid = 0;
        bool listen = true;        // else connects to host:port
        std::string host = "127.0.0.1";
        uint16_t port = 0;         // 0: any free one, for a listener
        bool v6only = false;
        bool deferAccept = false;  // TCP_DEFER_ACCEPT: a connection reaches the queue with its first data
        const char* device = nullptr;  // SO_BINDTODEVICE
        Taking taking = Taking::never;
    };

    explicit SocketOfUser(const Plan& plan) {
        socklen_t len = 0;
        sockaddr_storage addr = socketAddress(plan.host, plan.port, len);
        const size_t deviceLen = plan.device ? std::strlen(plan.device) : 0;
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            keepOnly(ready[1], hold[0]);
            if (plan.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(plan.uid) != 0 || ::setuid(plan.uid) != 0))
                ::_exit(3);
            // As a program its user started would be: its descriptors open to that user.
            ::prctl(PR_SET_DUMPABLE, 1);
            int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
            int one = 1, v6only = plan.v6only ? 1 : 0, deferSeconds = 30;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
            bool ok = true;
            if (plan.deferAccept)
                ok = ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds) == 0;
            if (ok && plan.device)
                ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, plan.device, static_cast<socklen_t>(deviceLen)) == 0;
            ok = ok && (plan.listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0
                                    : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0);
            sockaddr_storage bound{};
            socklen_t blen = sizeof bound;
            uint16_t port = 0;
            if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0)
                port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                        : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
            (void)!::write(ready[1], &port, sizeof port);
            if (port != 0 && plan.listen && plan.taking != Taking::never) {
                int c = ::accept(fd, nullptr, nullptr);
                if (plan.taking == Taking::close && c >= 0) ::close(c);
                char taken = c >= 0 ? 1 : 0;
                (void)!::write(ready[1], &taken, 1);
            }
            char c;
            (void)!::read(hold[0], &c, 1);  // held until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        if (pid_ < 0 || ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ready_ = ready[0];
        hold_ = hold[1];
    }
    ~SocketOfUser() {
        if (ready_ >= 0) ::close(ready_);
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    SocketOfUser(const SocketOfUser&) = delete;
    SocketOfUser& operator=(const SocketOfUser&) = delete;

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }  // its own port; 0 when it failed

    // Waits until a listener that takes its first connection has done so.
    bool taken() {
        char c = 0;
        return ready_ >= 0 && ::read(ready_, &c, 1) == 1 && c == 1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1, hold_ = -1;
    uint16_t port_ = 0;
};

int listenHere(const std::string& host, uint16_t port) {
    socklen_t len = 0;
    sockaddr_storage addr = socketAddress(host, port, len);
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectHere(const std::string& host, uint16_t port) {
    socklen_t len = 0;
    sockaddr_storage addr = socketAddress(host, port, len);
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                         : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

std::string ownersText(const Result<std::vector<SocketOwner>>& r) {
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& o : *r) out += "{uid " + std::to_string(o.uid) + ", pid " + (o.pid ? std::to_string(*o.pid) : "-") + "} ";
    return out.empty() ? "none" : out;
}

// What ask answers in a child that runs as uid and keeps only keep (and
// its answer pipe) open: -3 when the child could not answer.
long long seenAs(uid_t uid, int keep, const std::function<long long()>& ask) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return -3;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        keepOnly(answer[1], keep < 0 ? answer[1] : keep);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        long long v = ask();
        (void)!::write(answer[1], &v, sizeof v);
        ::_exit(0);
    }
    ::close(answer[1]);
    long long v = -3;
    if (::read(answer[0], &v, sizeof v) != sizeof v) v = -3;
    ::close(answer[0]);
    ::waitpid(child, nullptr, 0);
    return v;
}

// The listener of port as a process of uid sees it: uid * 1e7 + pid, -1 for
// none, -2 when several or an error.
long long listenerSeenAs(uid_t uid, uint16_t port) {
    return seenAs(uid, -1, [port] {
        auto owners = loopbackListeners(port);
        return !owners || owners->size() > 1 ? -2
               : owners->empty()            ? -1
                                            : (*owners)[0].uid * 10'000'000LL + (*owners)[0].pid.value_or(0);
    });
}

TEST(LoopbackListeners, TheListenerOfAPortWithItsUserAndProcess) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  // Nothing there yet; then another user's program takes the port first.
                  auto none = loopbackListeners(24080);
                  ASSERT_TRUE(none) << none.error().message;
                  EXPECT_TRUE(none->empty()) << ownersText(none);
                  {
                      SocketOfUser squatter({.uid = 502, .port = 24080});
                      ASSERT_EQ(squatter.port(), 24080);
                      auto got = loopbackListeners(24080);
                      ASSERT_TRUE(got && got->size() == 1) << ownersText(got);
                      EXPECT_EQ((*got)[0].uid, 502u);
                      EXPECT_EQ((*got)[0].pid, squatter.pid()) << "root sees every process";
                      EXPECT_TRUE(loopbackListeners(24081)->empty()) << "another port is another question";
                  }

                  // This process's own listener, as root sees it and as another user does.
                  int own = listenHere("127.0.0.1", 24080);
                  ASSERT_GE(own, 0) << std::strerror(errno);
                  auto got = loopbackListeners(24080);
                  ASSERT_TRUE(got && got->size() == 1) << ownersText(got);
                  EXPECT_EQ((*got)[0].uid, ::geteuid());
                  EXPECT_EQ((*got)[0].pid, ::getpid());
                  EXPECT_EQ(listenerSeenAs(501, 24080), 0) << "root's process is hidden from user 501, its user is not";
                  ::close(own);

                  // A user sees the process of a listener of its own.
                  SocketOfUser mine({.uid = 501, .port = 24080});
                  ASSERT_EQ(mine.port(), 24080);
                  EXPECT_EQ(listenerSeenAs(501, 24080), 501 * 10'000'000LL + mine.pid());
              }),
              0);
}

// Which listeners take a connection to 127.0.0.1: the address itself, the
// wildcard, an IPv6 wildcard that takes IPv4; not another loopback address, nor
// an IPv6 listener that takes IPv6 only.
TEST(LoopbackListeners, OnlyListenersThatTakeTheConnectionCount) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  struct Case {
                      const char* name;
                      const char* host;
                      bool v6only;
                      bool counts;
                      const char* device = nullptr;
                  } cases[] = {
                      {"127.0.0.1", "127.0.0.1", false, true},
                      {"0.0.0.0", "0.0.0.0", false, true},
                      {"[::] taking IPv4 too", "::", false, true},
                      {"[::1]", "::1", false, false},
                      {"[::] for IPv6 only", "::", true, false},
                      {"127.0.0.2", "127.0.0.2", false, false},
                      {"127.0.0.1 on device lo", "127.0.0.1", false, true, "lo"},
                      {"0.0.0.0 on device lo", "0.0.0.0", false, true, "lo"},
                  };
                  for (const auto& c : cases) {
                      SocketOfUser l(
                          {.uid = 502, .host = c.host, .port = 24090, .v6only = c.v6only, .device = c.device});
                      ASSERT_EQ(l.port(), 24090) << c.name;
                      auto got = loopbackListeners(24090);
                      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
                      if (!c.counts) {
                          EXPECT_TRUE(got->empty()) << c.name << ": " << ownersText(got);
                          continue;
                      }
                      ASSERT_EQ(got->size(), 1u) << c.name << ": " << ownersText(got);
                      EXPECT_EQ((*got)[0].uid, 502u) << c.name;
                      EXPECT_EQ((*got)[0].pid, l.pid()) << c.name;
                  }
              }),
              0);
}

// Several ports from one reading: each port's answer is the one it gets alone.
TEST(LoopbackListeners, SeveralPortsAtOnce) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  SocketOfUser squatter({.uid = 502, .port = 24080});
                  SocketOfUser dual({.uid = 503, .host = "::", .port = 24111});
                  ASSERT_TRUE(squatter.port() == 24080 && dual.port() == 24111);
                  int own = listenHere("127.0.0.1", 24090);
                  ASSERT_GE(own, 0) << std::strerror(errno);

                  const std::vector<uint16_t> ports = {24080, 24090, 24110, 24111, 24080};
                  auto all = loopbackListeners(ports);
                  ASSERT_TRUE(all) << all.error().message;
                  ASSERT_EQ(all->size(), ports.size());
                  const long long want[] = {502 * 10'000'000LL + squatter.pid(), ::geteuid() * 10'000'000LL + ::getpid(), -1,
                                            503 * 10'000'000LL + dual.pid(), 502 * 10'000'000LL + squatter.pid()};
                  for (size_t i = 0; i < ports.size(); ++i) {
                      const auto& got = (*all)[i];
                      auto alone = loopbackListeners(ports[i]);
                      ASSERT_TRUE(alone) << alone.error().message;
                      EXPECT_EQ(ownersText(got), ownersText(*alone)) << ports[i];
                      long long v = got.empty() ? -1 : got[0].uid * 10'000'000LL + got[0].pid.value_or(0);
                      EXPECT_LE(got.size(), 1u) << ports[i];
                      EXPECT_EQ(v, want[i]) << ports[i] << ": " << ownersText(got);
                  }
                  auto none = loopbackListeners(std::vector<uint16_t>{});
                  ASSERT_TRUE(none) << none.error().message;
                  EXPECT_TRUE(none->empty());
                  ::close(own);
              }),
              0);
}

TEST(LoopbackPeerUID, TheUserAtTheOtherEndOfAConnection) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  // Both ends in this process.
                  for (const char* host : {"127.0.0.1", "::1"}) {
                      int l = listenHere(host, 0);
                      ASSERT_GE(l, 0) << host;
                      int c = connectHere(host, portOf(l));
                      ASSERT_GE(c, 0) << host;
                      int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                      ASSERT_GE(a, 0) << host;
                      for (int fd : {c, a}) {
                          auto uid = loopbackPeerUID(fd);
                          ASSERT_TRUE(uid) << host << ": " << uid.error().message;
                          EXPECT_EQ(*uid, ::geteuid()) << host;
                      }
                      for (int fd : {c, a, l}) ::close(fd);
                  }

                  // A listener of user 502 that never accepts: its user is known at once.
                  SocketOfUser squatter({.uid = 502});
                  ASSERT_NE(squatter.port(), 0);
                  int c = connectHere("127.0.0.1", squatter.port());
                  ASSERT_GE(c, 0);
                  auto uid = loopbackPeerUID(c);
                  ASSERT_TRUE(uid) << uid.error().message;
                  EXPECT_EQ(*uid, 502u);
                  ::close(c);

                  // A client of user 501 on a listener of this process.
                  int l = listenHere("127.0.0.1", 0);
                  ASSERT_GE(l, 0);
                  SocketOfUser client({.uid = 501, .listen = false, .port = portOf(l)});
                  ASSERT_NE(client.port(), 0);
                  int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                  ASSERT_GE(a, 0);
                  uid = loopbackPeerUID(a);
                  ASSERT_TRUE(uid) << uid.error().message;
                  EXPECT_EQ(*uid, 501u);
                  ::close(a);
                  ::close(l);

                  // Descriptors that are no loopback connection.
                  int pair[2];
                  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                  int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                  for (int fd : {pair[0], unconnected, -1}) {
                      auto none = loopbackPeerUID(fd);
                      ASSERT_FALSE(none) << fd << ": " << *none;
                      EXPECT_EQ(none.error().message, kNotLoopbackConnection);
                  }
                  for (int fd : {pair[0], pair[1], unconnected}) ::close(fd);
              }),
              0);
}

// The user at the other end of fd as a process of uid sees it: the uid, or -1
// for an error.
long long peerSeenAs(uid_t uid, int fd) {
    return seenAs(uid, fd, [fd] {
        auto peer = loopbackPeerUID(fd);
        return peer ? static_cast<long long>(*peer) : -1;
    });
}

// A connection this process made, to every kind of listener: the answer is the
// listener's user, whether or not its program has accepted the connection and
// whether or not the system has let it into the queue yet (deferred accept);
// for one the other end has closed, an error, never root. Asked as root and
// as another user, as the service and the user helper ask.
TEST(LoopbackPeerUID, TheListenersUserForEveryKindOfListener) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  using Taking = SocketOfUser::Taking;
                  constexpr long long kError = -1;
                  struct Case {
                      const char* name;
                      SocketOfUser::Plan listener;
                      const char* to;  // the address connected to
                      long long answer;
                  } cases[] = {
                      {"in the accept queue", {.uid = 502}, "127.0.0.1", 502},
                      {"accepted", {.uid = 502, .taking = Taking::hold}, "127.0.0.1", 502},
                      {"deferred accept", {.uid = 502, .deferAccept = true}, "127.0.0.1", 502},
                      {"on device lo", {.uid = 502, .device = "lo"}, "127.0.0.1", 502},
                      {"0.0.0.0 on device lo", {.uid = 502, .host = "0.0.0.0", .device = "lo"}, "127.0.0.1", 502},
                      {"on device lo, deferred accept", {.uid = 502, .deferAccept = true, .device = "lo"}, "127.0.0.1", 502},
                      {"[::] taking IPv4", {.uid = 502, .host = "::"}, "127.0.0.1", 502},
                      {"[::] taking IPv4, deferred accept", {.uid = 502, .host = "::", .deferAccept = true}, "127.0.0.1", 502},
                      {"[::1], deferred accept", {.uid = 502, .host = "::1", .deferAccept = true}, "::1", 502},
                      {"root's, in the accept queue", {.uid = 0}, "127.0.0.1", 0},
                      {"root's, deferred accept", {.uid = 0, .deferAccept = true}, "127.0.0.1", 0},
                      {"root's, accepted", {.uid = 0, .taking = Taking::hold}, "127.0.0.1", 0},
                      {"closed by its program", {.uid = 502, .taking = Taking::close}, "127.0.0.1", kError},
                  };
                  for (const auto& c : cases) {
                      SCOPED_TRACE(c.name);
                      SocketOfUser l(c.listener);
                      ASSERT_NE(l.port(), 0);
                      int fd = connectHere(c.to, l.port());
                      ASSERT_GE(fd, 0) << std::strerror(errno);
                      if (c.listener.taking != Taking::never) {
                          ASSERT_TRUE(l.taken());
                      }
                      if (c.listener.taking == Taking::close) {
                          // Its end closes first as a socket of its user, then
                          // lingers as a remnant with no user at all.
                          pollfd p{fd, POLLIN, 0};
                          ASSERT_EQ(::poll(&p, 1, 10'000), 1);
                          bool gone = test::within(std::chrono::seconds(10), [&] {
                              auto uid = loopbackPeerUID(fd);
                              if (uid && *uid != 502u) {
                                  ADD_FAILURE() << "user " << *uid << ", not 502 while it is still a socket of its own";
                                  return true;
                              }
                              return !uid;
                          });
                          EXPECT_TRUE(gone);
                      }
                      auto uid = loopbackPeerUID(fd);
                      if (uid) {
                          EXPECT_EQ(static_cast<long long>(*uid), c.answer);
                      } else {
                          EXPECT_EQ(kError, c.answer) << uid.error().message;
                          EXPECT_NE(uid.error().message, kNotLoopbackConnection);
                      }
                      EXPECT_EQ(peerSeenAs(501, fd), c.answer) << "as user 501";
                      ::close(fd);
                  }
              }),
              0);
}

}  // namespace
}  // namespace velor::platform
