// An application update as a new user meets it, through whole processes in a
// network namespace of the test's own: the system service and the user helper
// (test build 12) with their engines in test-relay mode, the fake provider and
// the update origin behind test nodes, the user signed in and connected on a
// provider channel. The test plays the update framework: it prepares, reads
// and verifies the feed, downloads the archive through the loopback endpoint
// and checks it against its digest and signature, reports the phases and
// records the intent; then the next build (13) starts in place of the helper.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/base64.h"
#include "feed/feed.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/provider_network.h"
#include "tests/support/release_maker.h"
#include "tests/support/service_harness.h"
#include "tests/support/update_origin.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

const std::chrono::milliseconds kWait{20000};  // a bound of real time for what another thread or process does

using nlohmann::ordered_json;

bool verifiedBySignature(const std::string& bytes, const std::string& signatureB64) {
    auto sig = base64Decode(signatureB64);
    std::string key = test::testUpdatePublicKey();
    if (!sig || sig->size() != 64) return false;
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = pk && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pk);
    return ok;
}

// One GET on the loopback endpoint, as the framework in the user's application sends it.
std::optional<test::HttpReply> endpoint(uid_t uid, const std::string& target, const std::string& capability) {
    int fd = test::connectTCPAs(uid, 40483);
    if (fd < 0) return std::nullopt;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: " + capability +
                      "\r\nConnection: close\r\n\r\n";
    auto r = test::sendAll(fd, req) ? test::readReply(fd, 60000) : std::nullopt;
    ::close(fd);
    return r;
}

enum class Ending { keepRunning, stoppedInBetween, signOutDuringTransfer };

// Every byte the endpoint sends until it closes (at most limit of real time,
// stretched in a sanitized build).
std::string rawUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + test::patient(limit);
    char buf[16384];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A velor-update- folder in dir, or a process whose command line names one there.
bool downloadChannelLeft(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("velor-update-", 0) == 0) return true;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(dir + "/velor-update-") != std::string::npos) return true;
    }
    return false;
}

void updateAcrossARestart(Ending ending) {
    const bool stopInBetween = ending == Ending::stoppedInBetween;
    test::TempDir trust;
    ::chmod(trust.path().c_str(), 0755);
    test::TestCA web;
    web.writeCert(trust / "ca.pem");
    ::chmod((trust / "ca.pem").c_str(), 0644);
    test::UpdateOriginOptions oo;
    oo.address = "0.0.0.0";
    test::UpdateOrigin origin(web, oo);

    test::ProviderNetworkOptions no;
    no.carried = {{std::string(test::kTestOriginHost) + ":443", origin.port()}};
    test::ProviderNetwork net(no);
    ASSERT_TRUE(net.ready()) << net.nodeOutput();
    test::ServiceHarness svc(test::relayServiceOptions());
    ASSERT_TRUE(svc.running()) << svc.stderrText();
    test::UserHelperHarness::Options o;
    o.bundled = net.signedList(1);
    o.environment = {"SSL_CERT_FILE=" + (trust / "ca.pem")};
    test::UserHelperHarness user(svc, o);
    ASSERT_TRUE(user.start()) << user.output();
    auto why = [&] { return user.output() + "\n" + user.journals() + "\n" + net.nodeOutput(); };

    // Signed in (which applies the profile), connected on its first channel.
    auto asked = user.post("/account/auth/request", {{"email", "new@example.com"}});
    ASSERT_EQ(asked.status, 200) << asked.raw << why();
    auto challenge = asked.json().value("challenge_id", "");
    auto verified = user.post("/account/auth/verify", {{"challenge_id", challenge},
                                                       {"code", net.api.codeFor(challenge)},
                                                       {"name", "Mac"},
                                                       {"platform", "macOS"}});
    ASSERT_EQ(verified.status, 200) << verified.raw << why();
    ASSERT_FALSE(verified.json().contains("profile_pending")) << verified.raw << why();
    auto connected = user.request("POST", "/connect");
    ASSERT_EQ(connected.status, 200) << connected.raw << why();
    auto before = user.status();
    ASSERT_TRUE(before.value("running", false)) << before.dump();
    const int64_t active = before.value("active", int64_t{-1});

    // 1. Prepare, then the feed, byte for byte and signed.
    test::Release release = test::sampleRelease();
    release.archives = {test::makeArchive("full", 300000, 77)};
    for (const auto& a : release.archives) origin.put(a.cdnPath(), a.bytes);
    net.api.setRelease(release);
    test::HelperReply prepared;
    test::within(std::chrono::milliseconds(60000), [&] {
        prepared = user.request("POST", "/updates/prepare?manual=0");
        return prepared.status == 200;
    });
    ASSERT_EQ(prepared.status, 200) << prepared.raw << why();
    const std::string capability = prepared.json().value("capability", "");
    ASSERT_EQ(capability.size(), 64u) << prepared.body;
    auto feed = endpoint(user.uid(), "/appcast.xml", capability);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->status, 200) << feed->body;
    EXPECT_EQ(feed->body, test::signedReleaseFeed(release));
    auto signedPart = verifyAppcastFeed(feed->body, test::testUpdatePublicKey());
    ASSERT_TRUE(signedPart) << signedPart.error().message;
    UpdateFeed decoded;
    ASSERT_TRUE(decodeUpdateFeed(*signedPart, decoded));
    ASSERT_EQ(decoded.Items.size(), 1u);

    // 2. The archive through the endpoint, over the user's channel and a node.
    const auto& archive = release.archives[0];
    if (ending == Ending::signOutDuringTransfer) {
        // A slow origin: the sign-out comes while the transfer runs, and cuts it.
        origin.setRate(32 * 1024);
        int fd = test::connectTCPAs(user.uid(), 40483);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::sendAll(fd, "GET /artifact/" + archive.sha256 +
                                          "/full.zip HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: " +
                                          capability + "\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(test::within(kWait, [&] { return !origin.log().empty(); })) << why();
        ASSERT_TRUE(test::within(kWait, [&] { return downloadChannelLeft(user.tmpDir()); }));
        auto out = user.post("/account/logout");
        EXPECT_EQ(out.status, 200) << out.raw;
        std::string raw = rawUntilClosed(fd, std::chrono::seconds(30));
        ::close(fd);
        size_t end = raw.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << raw.substr(0, 200);
        EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw.substr(0, 200);
        EXPECT_LT(raw.size() - end - 4, archive.bytes.size()) << "the body ends short";
        EXPECT_TRUE(test::within(kWait, [&] { return !downloadChannelLeft(user.tmpDir()); }))
            << "the private engine and its folder are gone";
        EXPECT_EQ(user.stop(), 0) << why();
        return;
    }
    auto got = endpoint(user.uid(), "/artifact/" + archive.sha256 + "/full.zip", capability);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << got->body << why();
    EXPECT_EQ(test::sha256Hex(got->body), archive.sha256);
    EXPECT_TRUE(verifiedBySignature(got->body, decoded.Items[0].Enclosure.Signature));
    auto log = origin.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].requestLine, "GET " + archive.cdnPath() + " HTTP/1.1");
    EXPECT_EQ(log[0].header("Host"), test::kTestOriginHost);
    EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(log[0].peer.rfind("198.51.10", 0), 0u) << "from a node's network: " << log[0].peer;
    EXPECT_TRUE(test::within(kWait, [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(user.tmpDir(), ec))
            if (e.path().filename().string().rfind("velor-update-", 0) == 0) return false;
        return true;
    })) << "the download channel's folder is gone";

    // 3. The phases, then the intent.
    for (const char* phase : {"downloading", "ready", "installing"}) {
        auto r = user.post("/updates/report", {{"phase", phase}, {"target_build", 13}, {"progress", 100}});
        EXPECT_EQ(r.status, 200) << phase << ": " << r.raw;
    }
    const std::vector<std::pair<std::string, std::string>> header = {{"X-Velor-Update-Session", capability}};
    auto intent = user.post("/updates/intent", {{"build", 13}}, header);
    ASSERT_EQ(intent.status, 200) << intent.raw << why();
    EXPECT_EQ(intent.body, "null\n");
    if (stopInBetween) {
        auto stopped = user.request("POST", "/stop?reason=update", "", header);
        ASSERT_EQ(stopped.status, 200) << stopped.raw;
        EXPECT_TRUE(std::filesystem::exists(user.stateDir() + "/update-intent.json")) << "an update stop keeps it";
        EXPECT_FALSE(user.status().value("running", true));
    }

    // 4. The next build in place of this one.
    EXPECT_EQ(user.stop(), 0) << why();
    test::UserHelperHarness::Options no2 = o;
    no2.binary = "helper-test-next";
    test::UserHelperHarness next(svc, no2);
    ASSERT_TRUE(next.start()) << next.output();
    EXPECT_FALSE(std::filesystem::exists(next.stateDir() + "/update-intent.json")) << "consumed";
    EXPECT_TRUE(test::within(kWait, [&] {
        auto s = next.status();
        return s.value("running", false) && s.value("active", int64_t{-1}) == active;
    })) << next.status().dump() << next.output() << next.journals();
    EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
    EXPECT_EQ(next.stop(), 0) << next.output();
}

TEST(UpdateThroughNodes, TheNextBuildKeepsTheRunningConnection) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { updateAcrossARestart(Ending::keepRunning); }, 300), 0);
}

TEST(UpdateThroughNodes, TheNextBuildReconnectsTheSameChannel) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { updateAcrossARestart(Ending::stoppedInBetween); }, 300), 0);
}

TEST(UpdateThroughNodes, ASignOutDuringTheTransferCutsItAndEndsThePrivateEngine) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { updateAcrossARestart(Ending::signOutDuringTransfer); }, 300), 0);
}

}  // namespace
}  // namespace velor
