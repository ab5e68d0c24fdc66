// The SOCKS5 exchange against a scripted entry that keeps every byte it was
// sent: the greeting, the login and the CONNECT for a name and for an IPv4
// address, and each refusal in the words the caller gave.
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "helper/net/socks.h"
#include "tests/support/loopback_server.h"

namespace velor {
namespace {

// The entry's answers to each step; the exchange stops where one is empty.
struct Script {
    std::string method = std::string("\x05\x02", 2);
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    std::string login = std::string("\x01\x00", 2);
    std::string connect = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
};

// Plays the server side through serve() and keeps what arrives in seen_. The test may read seen_
// while the handler still fills it, so both hold mu_.
class ScriptedEntry {
public:
    explicit ScriptedEntry(Script s) : s_(std::move(s)), server_([this](int fd) { serve(fd); }) {}
    int port() const { return server_.port(); }
    std::string seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    // Records the bytes only once all n have come, and waits for them before locking, so a slow
    // peer doesn't hold up seen().
    bool take(int fd, size_t n) {
        std::string got;
        if (!test::recvBytes(fd, got, n)) return false;
        std::lock_guard lk(mu_);
        seen_ += got;
        return true;
    }
    // A length byte and the bytes it counts.
    bool takeCounted(int fd) {
        std::string n;
        if (!test::recvBytes(fd, n, 1)) return false;
        {
            // The block gives mu_ back before take() locks it, as one thread must not lock a
            // std::mutex twice.
            std::lock_guard lk(mu_);
            seen_ += n;
        }
        // Without the cast a length of 200 would be negative where char is signed, and then a huge
        // size_t.
        return take(fd, static_cast<unsigned char>(n[0]));
    }
    void serve(int fd) {
        if (!take(fd, 3) || s_.method.empty() || !test::sendBytes(fd, s_.method)) return;
        if (!take(fd, 1) || !takeCounted(fd) || !takeCounted(fd)) return;
        if (s_.login.empty() || !test::sendBytes(fd, s_.login)) return;
        std::string head;
        // Read apart from take(), since the fourth byte, the address type, decides how much
        // follows.
        if (!test::recvBytes(fd, head, 4)) return;
        {
            std::lock_guard lk(mu_);
            seen_ += head;
        }
        bool named = head[3] == '\x03';
        // A name takes its length byte, its text and 2 port bytes; an IPv4 address takes 4 + 2 = 6
        // bytes.
        if (named ? !takeCounted(fd) || !take(fd, 2) : !take(fd, 6)) return;
        if (!s_.connect.empty()) test::sendBytes(fd, s_.connect);
    }

    Script s_;
    std::mutex mu_;
    std::string seen_;
    test::LoopbackServer server_;  // last: stops before the rest goes
};

socksWords words() {
    socksWords w;
    w.noMethod = "no method";
    w.tooLong = "too long";
    w.badPassword = "bad password";
    w.refused = [](int code) { return "refused " + std::to_string(code); };
    return w;
}

Status exchange(ScriptedEntry& entry, const socksTarget& to, const socksWords& w = words(),
                const std::string& password = "pw") {
    callContext ctx;
    ctx.deadline = steadyNow() + std::chrono::seconds(5);
    auto c = dialTCP("127.0.0.1", entry.port(), ctx);
    if (!c) return fail(c.error());
    return socks5Connect(*c, "velor", password, to, w);
}

TEST(Socks5, TheBytesOfTheExchange) {
    const std::string greeting("\x05\x01\x02", 3);
    const std::string login = std::string("\x01\x05velor\x02pw", 10);
    struct Case {
        const char* name;
        socksTarget to;
        // A name follows its length, 0x0a for the 10 characters of speed.test, and the port goes
        // high byte first: 443 is 01 bb, 40482 is 9e 22.
        std::string connect;
    } cases[] = {
        {"a name", {"speed.test", 443}, std::string("\x05\x01\x00\x03\x0aspeed.test\x01\xbb", 17)},
        {"an IPv4 literal as a name", {"203.0.113.1", 80}, std::string("\x05\x01\x00\x03\x0b" "203.0.113.1\x00\x50", 18)},
        {"an IPv4 address", {"127.0.0.1", 40482, true}, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x9e\x22", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEntry entry({});
        Status st = exchange(entry, c.to);
        ASSERT_TRUE(st) << st.error().message;
        // No wait is needed here: the entry records each request before it answers, so a finished
        // exchange means the record is complete.
        EXPECT_EQ(entry.seen(), greeting + login + c.connect);
    }
}

TEST(Socks5, EachRefusalInTheCallersWords) {
    socksWords strict = words();
    // The same reply with version 4 passes under words() and is a refusal with code 0 under these.
    strict.replyVersionChecked = true;
    struct Case {
        const char* name;
        Script script;
        const socksWords* w;
        std::string password;
        std::string want;
        // The greeting is 3 bytes, the login 1+1+5+1+2 = 10 and the CONNECT for an IPv4 address
        // 10, hence 3, 13 or 23. A password of 256 bytes doesn't fit its one length byte and must
        // be refused with nothing sent.
        size_t sent;  // bytes the entry saw
    } cases[] = {
        {"no password method", {std::string("\x05\x00", 2)}, nullptr, "pw", "no method", 3},
        {"another version", {std::string("\x04\x02", 2)}, nullptr, "pw", "no method", 3},
        {"the login refused", {.login = std::string("\x01\x01", 2)}, nullptr, "pw", "bad password", 13},
        {"the CONNECT refused", {.connect = std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10)}, nullptr, "pw",
         "refused 2", 13 + 10},
        {"another version of reply, unchecked", {.connect = std::string("\x04\x00\x00\x01\0\0\0\0\0\0", 10)}, nullptr,
         "pw", "", 13 + 10},
        {"another version of reply, checked", {.connect = std::string("\x04\x00\x00\x01\0\0\0\0\0\0", 10)}, &strict,
         "pw", "refused 0", 13 + 10},
        {"an unknown bound address", {.connect = std::string("\x05\x00\x00\x09", 4)}, nullptr, "pw",
         "неизвестный вид адреса", 13 + 10},
        {"the entry hangs up", {.login = ""}, nullptr, "pw", kEOF, 13},
        {"a password too long", {}, nullptr, std::string(256, 'p'), "too long", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEntry entry(c.script);
        Status st = exchange(entry, {"127.0.0.1", 40482, true}, c.w ? *c.w : words(), c.password);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.want);
        }
        // The handler may still be taking the last bytes in: wait for them.
        for (int i = 0; i < 200 && entry.seen().size() < c.sent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait gives up after about a second (200 times 5 ms), so missing bytes fail here
        // instead of hanging the test.
        EXPECT_EQ(entry.seen().size(), c.sent);
    }
}

}  // namespace
}  // namespace velor
