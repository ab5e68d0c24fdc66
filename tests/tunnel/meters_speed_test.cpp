// The speed measurement on a scripted body and clock, and the whole check over
// HTTPS through a SOCKS5 entry to the range host of the tests.
#include <stdlib.h>

#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "helper/tunnel/meters.h"
#include "tests/support/fake_socks.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"

namespace velor {
namespace {

// The test's entries run as root: any process of root stands for the engine.
constexpr engineHolder kAnyRootEngine{};

using std::chrono::milliseconds;

// One read of a scripted body: bytes (0 for the end), or an error; and when it returns.
struct Step {
    int ms;
    size_t bytes;
    std::optional<std::string> error = std::nullopt;
};

Result<int64_t> measure(const std::vector<Step>& steps) {
    size_t next = 0;
    MonoTime base{};
    MonoTime at = base;
    auto body = [&](char*, size_t n) -> Result<size_t> {
        if (next >= steps.size()) return size_t(0);
        const Step& s = steps[next++];
        at = base + milliseconds(s.ms);
        if (s.error) return fail(*s.error);
        EXPECT_LE(s.bytes, n);
        return s.bytes;
    };
    return measureSpeed(body, [&] { return at; });
}

std::vector<Step> every500ms(int untilMs, size_t bytes) {
    std::vector<Step> out;
    for (int t = 0; t <= untilMs; t += 500) out.push_back({t, bytes});
    return out;
}

TEST(MeasureSpeed, Table) {
    auto full = every500ms(8000, 1000);
    auto shortWindow = std::vector<Step>{{0, 1000}, {2000, 1000}, {2500, 1000}, {2600, 0}};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int64_t want;  // -1: too little data
        std::string error = "";
    } cases[] = {
        {"one chunk only", {{100, 65536}, {200, 0}}, -1},
        {"nothing at all", {{100, 0}}, -1},
        {"first chunk and the end at the same time", {{100, 500}, {100, 0}}, -1},
        // 3000 bytes after the first read, over 1.5 s
        {"ends at 1.5 s: the rate of everything after the first read", {{0, 9}, {500, 1000}, {1000, 1000}, {1500, 1000}, {1500, 0}},
         16000},
        // window from the read at 2.0 s to the read at 6.0 s: 8 reads of 1000 bytes over 4 s; later reads are not made
        {"a full window", full, 16000},
        // the window lasted 0.6 s: rate over the 2.6 s since the first byte, 2000 bytes
        {"a window under a second falls back to the total", shortWindow, 6153},
        {"a read error is returned", {{0, 10}, {500, 10}, {600, 0, std::string("read tcp 127.0.0.1:1: connection reset by peer")}},
         0, "read tcp 127.0.0.1:1: connection reset by peer"},
    };
    for (const auto& c : cases) {
        auto r = measure(c.steps);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        } else if (c.want < 0) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, "недостаточно данных для проверки") << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.want) << c.name;
        }
    }
}

TEST(MeasureSpeed, StopsSixSecondsAfterTheFirstByte) {
    auto steps = every500ms(20000, 100);
    size_t reads = 0;
    MonoTime at{};
    auto body = [&](char*, size_t) -> Result<size_t> {
        at = MonoTime{} + milliseconds(steps[reads].ms);
        return steps[reads++].bytes;
    };
    auto r = measureSpeed(body, [&] { return at; });
    ASSERT_TRUE(r);
    EXPECT_EQ(reads, 13u);  // 0.0 ... 6.0 s
    EXPECT_EQ(bitsPerSecond(125'000, std::chrono::seconds(1)), 1'000'000);
    EXPECT_EQ(bitsPerSecond(100'000'000, std::chrono::nanoseconds(1)), 800'000'000'000'000'000);
}

// The check against the range host, reached as speed.test:443 through a SOCKS5 entry.
class SpeedCheck : public testing::Test {
protected:
    SpeedCheck() {
        ca.writeCert(dir / "ca.pem");
        other.writeCert(dir / "other-ca.pem");
        trust(dir / "ca.pem");
    }
    ~SpeedCheck() override {
        if (hadCertFile)
            setenv("SSL_CERT_FILE", savedCertFile.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }
    void trust(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
    Result<int64_t> check(test::RangeHost& host, const std::string& name = "speed.test") {
        test::FakeSocksOptions o;
        o.forward[name + ":443"] = host.port();
        socks = std::make_unique<test::FakeSocks>(o);
        speedTarget t{name};
        return speedCheckThrough(t, socks->port(), "secret", kAnyRootEngine);
    }

    bool hadCertFile = getenv("SSL_CERT_FILE") != nullptr;
    std::string savedCertFile = hadCertFile ? getenv("SSL_CERT_FILE") : "";
    test::TempDir dir;
    test::TestCA ca, other;
    std::unique_ptr<test::FakeSocks> socks;
};

TEST_F(SpeedCheck, MeasuresARangedDownload) {
    test::RangeHostOptions o;
    o.files = {{"/100mb.test", 1'000'000}};
    o.bytesPerSecond = 2'000'000;  // the whole file in half a second: the rate since the first byte
    test::RangeHost host(ca, o);
    auto bps = check(host);
    ASSERT_TRUE(bps) << bps.error().message;
    EXPECT_GT(*bps, 10'000'000);
    EXPECT_LT(*bps, 24'000'000);
    EXPECT_EQ(host.lastRange(), "bytes=0-99999999");
    EXPECT_EQ(host.lastHost(), "speed.test");
    EXPECT_EQ(socks->lastTarget(), "speed.test:443");
    EXPECT_EQ(host.lastRequest(),
              "GET /100mb.test HTTP/1.1\r\nHost: speed.test\r\nRange: bytes=0-99999999\r\nUser-Agent: Mozilla/5.0\r\n"
              "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

// A host on another port than 443 is named with its port.
TEST_F(SpeedCheck, AnotherPortIsNamedInTheHost) {
    test::RangeHostOptions o;
    o.files = {{"/100mb.test", 100'000}};
    test::RangeHost host(ca, o);
    test::FakeSocksOptions so;
    so.forward["speed.test:8443"] = host.port();
    test::FakeSocks s(so);
    auto bps = speedCheckThrough(speedTarget{"speed.test", 8443}, s.port(), "secret", kAnyRootEngine);
    ASSERT_TRUE(bps) << bps.error().message;
    EXPECT_EQ(s.lastTarget(), "speed.test:8443");
    EXPECT_EQ(host.lastRequest(),
              "GET /100mb.test HTTP/1.1\r\nHost: speed.test:8443\r\nRange: bytes=0-99999999\r\n"
              "User-Agent: Mozilla/5.0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST_F(SpeedCheck, RefusedOutcomes) {
    struct Case {
        const char* name;
        bool honourRange;
        std::vector<std::string> certNames;
        bool trustOther;
        std::string want;  // a part of the error
    } cases[] = {
        {"a host ignoring the range", false, {"speed.test"}, false, "источник ответил 200"},
        {"a certificate for another name", true, {"elsewhere.test"}, false, "tls: failed to verify certificate"},
        {"an authority nobody here trusts", true, {"speed.test"}, true, "tls: failed to verify certificate"},
    };
    for (const auto& c : cases) {
        trust(dir / (c.trustOther ? "other-ca.pem" : "ca.pem"));
        test::RangeHostOptions o;
        o.files = {{"/100mb.test", 100'000}};
        o.honourRange = c.honourRange;
        o.names = c.certNames;
        test::RangeHost host(ca, o);
        auto bps = check(host);
        ASSERT_FALSE(bps) << c.name;
        EXPECT_NE(bps.error().message.find(c.want), std::string::npos) << c.name << ": " << bps.error().message;
    }
}

TEST_F(SpeedCheck, MissingFile) {
    test::RangeHost host(ca, {});
    speedTarget t{"speed.test", 443, "/missing"};
    test::FakeSocksOptions o;
    o.forward["speed.test:443"] = host.port();
    test::FakeSocks s(o);
    auto bps = speedCheckThrough(t, s.port(), "secret", kAnyRootEngine);
    ASSERT_FALSE(bps);
    EXPECT_EQ(bps.error().message, "источник ответил 404");
}

}  // namespace
}  // namespace velor
