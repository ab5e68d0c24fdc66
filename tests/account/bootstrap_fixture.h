// What the bootstrap tests share: a manual clock, a channel CA valid around it,
// a provider channel that passes every check, and a signed list built from it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "helper/account/bootstrap.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/range_host.h"

namespace velor::test {

inline constexpr int64_t kNow = 1'800'000'000;  // the manual clock's start, Unix seconds

class BootstrapTest : public ::testing::Test {
protected:
    ManualClock clock{SysTime(std::chrono::seconds(kNow))};
    std::unique_ptr<ScopedClock> scoped = std::make_unique<ScopedClock>(clock);
    TestCA ca{CertWindow{kNow - 86400, kNow + 30 * 86400}};
    std::string caPEM = ca.certPEM();

    // A list that verifies on the manual clock.
    TestBootstrap good() const {
        TestBootstrap b;
        b.issuedAt = kNow - 60;
        b.channelCA = caPEM;
        return b;
    }

    // A provider channel that passes validateCenterChannel.
    Channel channel() const {
        Channel c;
        c.ID = "center-node-1";
        c.Name = "node-1";
        c.Type = "quic";
        c.Server = "198.51.100.7";
        c.Port = 443;
        c.SNI = "node.test.velor.example";
        c.Password = "channel-password";
        c.ObfsPassword = "obfs-password";
        c.Certificate = caPEM;
        c.Transport = "salamander";
        return c;
    }

    static signedBootstrap envelope(const SignedBootstrapFiles& f) { return {f.body, f.signature}; }
};

// A table row's outcome: success when error is empty, else exactly that text.
// True when it succeeded, so a caller may look at the value.
template <class R>
bool expectOutcome(const R& r, const std::string& error, const std::string& name) {
    if (error.empty()) {
        EXPECT_TRUE(r) << name << ": " << (r ? std::string() : r.error().message);
    } else if (r) {
        ADD_FAILURE() << name << ": accepted, expected \"" << error << "\"";
    } else {
        EXPECT_EQ(r.error().message, error) << name;
    }
    return static_cast<bool>(r);
}

}  // namespace velor::test
