// The connection-as-a-user helper the process tests poll with from several
// threads at once: its forked child must not keep other threads' pipes open.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/paths.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

TEST(ExchangeAs, ChildKeepsNoOtherDescriptorOpen) {
    test::TempDir dir;
    const std::string path = dir / "s";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    // As another thread's exchange has it between its pipe and its fork.
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    test::Exchange ex;
    std::thread t([&] { ex = test::exchangeAs(0, path, "ping", false, std::chrono::seconds(20)); });
    pollfd incoming{listener, POLLIN, 0};
    int conn = ::poll(&incoming, 1, 10000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    char got[4];
    const bool started = conn >= 0 && ::recv(conn, got, sizeof got, MSG_WAITALL) == 4;  // the child is past its start

    // With the exchange still open, the other pipe ends as soon as its own writer closes.
    int ready = -1;
    ssize_t tail = -1;
    if (started) {
        ::close(other[1]);
        pollfd p{other[0], POLLIN, 0};
        ready = ::poll(&p, 1, 5000);
        char b;
        if (ready == 1) tail = ::read(other[0], &b, 1);
    }
    if (conn >= 0) {
        (void)::send(conn, "pong", 4, MSG_NOSIGNAL);
        ::close(conn);
    }
    t.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(ready, 1) << "the exchange's child holds another thread's pipe";
    EXPECT_EQ(tail, 0);
    EXPECT_TRUE(ex.connected);
    EXPECT_EQ(ex.raw, "pong");
    ::close(other[0]);
    ::close(listener);
}

}  // namespace
}  // namespace velor
