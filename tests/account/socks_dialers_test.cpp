// The two kinds of SOCKS5 dialers side by side against the same misbehaving
// entries: the same exchange, each refusal in its own client's words.
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/account/center_session.h"
#include "helper/tunnel/engine_dial.h"
#include "tests/support/fake_socks.h"
#include "tests/support/loopback_server.h"

namespace velor {
namespace {

// Runs both dialers against one fake server per case and compares the error text each returns.
// FakeSocksOptions{} is the well-behaved server, and each case breaks one step of the exchange:
// method choice, password, CONNECT or the bound address. The texts differ by client except for the
// unknown address type, where both give kSocksAddressType.
TEST(SocksDialers, EachRefusalInItsClientsWords) {
    auto with = [](auto change) {
        test::FakeSocksOptions o;
        change(o);
        return o;
    };
    struct Case {
        const char* name;
        test::FakeSocksOptions o;
        std::string loop, center;  // "" for success
    } cases[] = {
        {"a good exchange", {}, "", ""},
        {"no password method", with([](auto& o) { o.methodReply = std::string("\x05\x00", 2); }), "канал не отвечает",
         kSocksBadReply},
        {"the password refused", with([](auto& o) { o.password = "other"; }), "ядро не приняло пароль",
         kSocksPasswordRefused},
        {"the CONNECT refused", with([](auto& o) { o.connectCode = 5; }), "канал отказал: код 5", kSocksNoAPI},
        {"an unknown bound address", with([](auto& o) { o.boundType = 9; }), kSocksAddressType, kSocksAddressType},
    };
    // The fake listens inside this process, so the holder passed for its port carries this
    // process's effective user.
    const engineHolder own{::geteuid(), 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeSocks socks(c.o);
        callContext ctx;
        // The deadline is one fixed moment for the whole case, so time spent by the first dial is
        // lost to the second.
        ctx.deadline = steadyNow() + std::chrono::seconds(5);
        auto loop = dialEngineEntry(ctx, loopEntry(socks.port(), "secret", own), {"203.0.113.1", 80});
        auto center = dialCenterSOCKS(ctx, socks.port(), "secret");
        for (auto [got, want] : {std::pair{&loop, c.loop}, std::pair{&center, c.center}}) {
            if (want.empty()) {
                EXPECT_TRUE(*got) << got->error().message;
            } else {
                ASSERT_FALSE(*got);
                EXPECT_EQ(got->error().message, want);
            }
        }
    }
    // A password too long is refused before a byte is sent.
    test::FakeSocks socks;
    // The password's length travels in one byte, so 255 is the longest that fits and 256 is the
    // first that cannot be sent.
    auto loop = dialEngineEntry({}, loopEntry(socks.port(), std::string(256, 's'), own), {"203.0.113.1", 80});
    auto center = dialCenterSOCKS({}, socks.port(), std::string(256, 's'));
    ASSERT_FALSE(loop);
    ASSERT_FALSE(center);
    EXPECT_EQ(loop.error().message, "socks: поле длиннее 255 байт");
    EXPECT_EQ(center.error().message, kSocksPasswordRefused);
    // The fake accepts "secret" by default, as the good exchange shows, so 256 letters reaching it
    // would have been a wrong password.
    EXPECT_EQ(socks.authFailures(), 0);
}

// Nothing listening: the dial's own error, the same for every dialer of an engine port.
TEST(SocksDialers, NothingListening) {
    int gone;
    {
        // The server takes a port of its own choosing and gives it up at the end of the block, so
        // the number is valid but nobody listens there.
        test::LoopbackServer nobody([](int) {});
        gone = nobody.port();
    }
    const std::string want = "dial tcp 127.0.0.1:" + std::to_string(gone) + ": connection refused";
    const engineHolder own{::geteuid(), 0};
    auto port = dialEnginePort({}, gone, own);
    auto loop = dialEngineEntry({}, loopEntry(gone, "secret", own), {"203.0.113.1", 80});
    auto center = dialCenterSOCKS({}, gone, "secret");
    for (const auto* r : {&port, &loop, &center}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message, want);
    }
}

}  // namespace
}  // namespace velor
