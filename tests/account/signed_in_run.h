// One whole-process account run inside the test's network namespace: the fake
// provider behind test nodes, the real system service and the user helper as
// user 501 started from the bundled list, then signed in by mail, which
// applies its profile.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/provider_network.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor::test {

struct SignedInRun {
    ProviderNetwork net;
    ServiceHarness svc{relayServiceOptions()};
    UserHelperHarness user;

    // adjust may change the user helper's options (the executable it runs,
    // say) once the service's root exists.
    using Adjust = std::function<void(ServiceHarness&, UserHelperHarness::Options&)>;
    SignedInRun() : SignedInRun(nullptr) {}
    explicit SignedInRun(const Adjust& adjust)
        : user{svc, [&] {
                   UserHelperHarness::Options o;
                   o.bundled = net.signedList(1);
                   if (adjust) adjust(svc, o);
                   return o;
               }()} {}

    std::string why() { return user.output() + "\n" + user.journals() + "\n" + net.nodeOutput(); }

    // Starts the helper and signs email in, which applies the profile; false
    // (with test failures) when a step did not work.
    bool signIn(const std::string& email) {
        EXPECT_TRUE(net.ready()) << net.nodeOutput();
        EXPECT_TRUE(svc.running()) << svc.stderrText();
        if (!net.ready() || !svc.running()) return false;
        bool started = user.start();
        EXPECT_TRUE(started) << user.output();
        if (!started) return false;
        auto asked = user.post("/account/auth/request", {{"email", email}});
        EXPECT_EQ(asked.status, 200) << asked.raw << why();
        std::string challenge = asked.json().value("challenge_id", "");
        auto verified =
            user.post("/account/auth/verify", {{"challenge_id", challenge}, {"code", net.api.codeFor(challenge)}});
        EXPECT_EQ(verified.status, 200) << verified.raw << why();
        const bool applied = !verified.json().contains("profile_pending");
        EXPECT_TRUE(applied) << "the sign-in's refresh did not apply the profile: " << verified.raw << why();
        return asked.status == 200 && verified.status == 200 && applied;
    }
};

}  // namespace velor::test
