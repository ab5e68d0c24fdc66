// The download channel: the choice of the personal channel against the applied
// profile, the private engine's document, the client through a SOCKS5 entry
// by name, and an engine that fails leaving nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json_reader.h"
#include "common/read_file.h"
#include "common/token_binding.h"
#include "helper/net/conn.h"
#include "helper/update/archive_channel.h"
#include "helper/update/updater.h"
#include "tests/account/bootstrap_fixture.h"
#include "tests/support/fake_socks.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/update_origin.h"

namespace velor {
namespace {

// Tests the way from a personal profile to a download client: which profile channel fits the
// service's active one, what engine document is made of it, how long the engine, its port and its
// folder last, and how the client dials through a SOCKS5 entry. The fixture derives the status
// reply, the binding and the channels from one profile and one list, so a case that changes a
// single input breaks the match between them. Tests that start an engine or check TLS set TMPDIR
// or SSL_CERT_FILE for the whole process.
class ArchiveChannel : public test::BootstrapTest {
protected:
    // The decoded value is taken unchecked, so the fixture's good document must decode.
    bootstrap list() const { return *decodeBootstrap(good().body()); }

    // Two nodes with one channel each: channels(list()) gives the one of de-1 at index 0 and the
    // one of nl-1 at index 1, and the tests rely on that order.
    centerProfile profile() const {
        centerProfile p;
        p.DeviceID = "dev-1";
        p.Certificate = caPEM;
        p.Subscription.Active = true;
        for (const char* node : {"de-1", "nl-1"}) {
            centerProfileNode n;
            n.NodeID = node;
            n.Address = "198.51.100.20";
            n.ServerName = std::string(node) + ".test";
            centerProfileChannel c;
            c.ID = "a";
            c.Type = "hysteria2";
            c.Transport = "salamander";
            c.Port = 443;
            c.ObfsPassword = "obfs";
            // Differs by node, so a returned password tells which channel was picked:
            // personal-nl-1 means index 1.
            c.Password = std::string("personal-") + node;
            n.Channels = {c};
            p.Nodes.push_back(n);
        }
        return p;
    }

    // The service's status reply: the profile's channels as public copies, the given one active.
    Reply state(int active = 1) const {
        Reply r;
        r.OK = true;
        r.Version = "10";
        // With two channels, index 1 is the last valid one; the case that sets 2 is the first step
        // past the end.
        r.Active = active;
        // Made from the same profile, so the active entry matches until a case alters it. A public
        // copy lacks the personal password, which is why putting one back into Channels[1] counts
        // as a mismatch.
        r.Channels = publicChannels(*profile().channels(list()));
        return r;
    }

    std::string token = "token-1";
    // Joins the token with the list's Serial: a change of either gives another string, as the
    // cases with token-2 and with serial 2 show.
    std::string binding() const { return updateProfileBinding(token, list().Serial); }
};

// The binding file must be exactly this token's binding to this server list,
// with an active subscription and a usable status reply; otherwise the
// active channel proves nothing about the personal profile.
TEST_F(ArchiveChannel, TheAppliedProfileBindsTheChannel) {
    // One text for a bad token, binding, subscription or status reply; a wrong certificate and an
    // unmatched channel have texts of their own.
    const std::string notApplied = "примените личный профиль перед обновлением";
    struct Case {
        const char* name;
        // Gets the inputs by reference and changes at most one of them; an empty error means that
        // a channel is expected.
        std::function<void(std::string& token, std::string& binding, centerProfile&, Reply&)> change;
        std::string error;
    } cases[] = {
        {"all in order", [](auto&, auto&, auto&, auto&) {}, ""},
        {"no token", [](std::string& t, auto&, auto&, auto&) { t.clear(); }, notApplied},
        {"an empty binding", [](auto&, std::string& b, auto&, auto&) { b.clear(); }, notApplied},
        {"the binding of another token",
         [](auto&, std::string& b, auto&, auto&) { b = updateProfileBinding("token-2", 1); }, notApplied},
        {"the binding of another server list",
         [](auto&, std::string& b, auto&, auto&) { b = updateProfileBinding("token-1", 2); }, notApplied},
        {"the binding with a line end", [](auto&, std::string& b, auto&, auto&) { b += "\n"; }, notApplied},
        {"an inactive subscription",
         [](auto&, auto&, centerProfile& p, auto&) { p.Subscription.Active = false; }, notApplied},
        {"a service of another protocol", [](auto&, auto&, auto&, Reply& r) { r.Version = "9"; }, notApplied},
        {"an active index past the list", [](auto&, auto&, auto&, Reply& r) { r.Active = 2; }, notApplied},
        {"a negative active index", [](auto&, auto&, auto&, Reply& r) { r.Active = -1; }, notApplied},
        {"a profile whose certificate is not the list's",
         [](auto&, auto&, centerProfile& p, auto&) { p.Certificate = "PEM"; },
         "сертификат профиля не совпадает с подписанным списком"},
        {"an active channel of no profile",
         [](auto&, auto&, auto&, Reply& r) { r.Channels[1].Server = "198.51.100.99"; },
         "действующий канал не совпадает с личным профилем"},
        {"an active channel with credentials is no public copy",
         [](auto&, auto&, auto&, Reply& r) { r.Channels[1].Password = "personal-nl-1"; },
         "действующий канал не совпадает с личным профилем"},
    };
    for (const auto& c : cases) {
        // Fresh copies for every case, so one case's change does not reach the next.
        std::string t = token, b = binding();
        centerProfile p = profile();
        Reply r = state();
        c.change(t, b, p, r);
        auto got = boundArchiveChannel(list(), p, t, b, r);
        // Cases that expect an error end here, as got then holds no channel to look at.
        if (!test::expectOutcome(got, c.error, c.name)) continue;
        // The active index of state() is 1, so that entry's ID is expected. The password checked
        // next can come only from the profile, so the two lines together show that the public
        // entry was matched back to its full channel.
        EXPECT_EQ(got->ID, r.Channels[1].ID) << c.name;
        EXPECT_EQ(got->Password, "personal-nl-1") << c.name << ": the channel in full, credentials included";
    }
}

TEST_F(ArchiveChannel, TheEnginesDocument) {
    Channel ch = (*profile().channels(list()))[0];
    // The arguments reappear in the document: 41000 as listen_port, s3cret as the inbound
    // password, en0 as bind_interface and the host as the routed domain.
    auto doc = archiveEngineConfig(ch, 41000, "s3cret", "en0", "updates.test.velor.example");
    ASSERT_TRUE(doc) << doc.error().message;
    auto j = readJSON(*doc);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["log"], nlohmann::json({{"level", "error"}}));
    // The inbound listens on loopback only and asks for a user and password, so another local
    // process needs the secret to use it.
    EXPECT_EQ((*j)["inbounds"], nlohmann::json::parse(R"([{"listen":"127.0.0.1","listen_port":41000,"tag":"update",
        "type":"socks","users":[{"password":"s3cret","username":"velor"}]}])"));
    // Just these two ways out exist, so there is no direct outbound that traffic could fall back
    // to.
    ASSERT_EQ((*j)["outbounds"].size(), 2u);
    EXPECT_EQ((*j)["outbounds"][0]["tag"], "personal");
    // Ties the engine's own connection to the given uplink instead of leaving the interface to the
    // routing table.
    EXPECT_EQ((*j)["outbounds"][0]["bind_interface"], "en0");
    EXPECT_EQ((*j)["outbounds"][0]["password"], ch.Password);
    EXPECT_EQ((*j)["outbounds"][1], nlohmann::json({{"tag", "block"}, {"type", "block"}}));
    // Blocking is the default: the single rule lets the update inbound reach this domain on port
    // 443 through personal, and another host or port falls through to block.
    EXPECT_EQ((*j)["route"], nlohmann::json::parse(R"({"final":"block","rules":[{"action":"route",
        "domain":["updates.test.velor.example"],"inbound":["update"],"outbound":"personal","port":[443]}]})"));
    // Keys in alphabetical order in every object, as written.
    EXPECT_EQ(*doc, j->dump());

    struct Case {
        const char* name;
        // The host has to be a plain name, because it becomes the route's only domain: addresses,
        // ports and separators in it are refused before a document is made.
        std::function<void(Channel&, std::string& uplink, std::string& domain)> change;
        std::string error;
    } cases[] = {
        {"no center- id", [](Channel& c, auto&, auto&) { c.ID = "lab-a"; }, "неверный канал обновления"},
        {"no uplink", [](auto&, std::string& u, auto&) { u.clear(); }, "неверный канал обновления"},
        {"an IPv4 host", [](auto&, auto&, std::string& d) { d = "203.0.113.5"; }, "неверный канал обновления"},
        {"an IPv6 host", [](auto&, auto&, std::string& d) { d = "[2001:db8::1]"; }, "неверный канал обновления"},
        {"a host with a space", [](auto&, auto&, std::string& d) { d = "a b"; }, "неверный канал обновления"},
        {"a host with a slash", [](auto&, auto&, std::string& d) { d = "a/b"; }, "неверный канал обновления"},
        {"a host with a colon", [](auto&, auto&, std::string& d) { d = "a:443"; }, "неверный канал обновления"},
        {"a host with a backslash", [](auto&, auto&, std::string& d) { d = "a\\b"; }, "неверный канал обновления"},
        {"an empty host", [](auto&, auto&, std::string& d) { d.clear(); }, "неверный канал обновления"},
        {"a channel that fails its check", [](Channel& c, auto&, auto&) { c.Server = "10.0.0.1"; },
         "недопустимый адрес сервера"},
    };
    for (const auto& c : cases) {
        // The port and the secret stay good in all cases, so a refusal can come only from the
        // input that change edited.
        Channel x = ch;
        std::string uplink = "en0", domain = "updates.test.velor.example";
        c.change(x, uplink, domain);
        auto got = archiveEngineConfig(x, 41000, "s3cret", uplink, domain);
        test::expectOutcome(got, c.error, c.name);
    }
}

// The folders named velor-update- in dir.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    // Reads only the top level of dir, in no fixed order; rfind at position 0 can match only at
    // the start of a name, which makes it a prefix test.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("velor-update-", 0) == 0) out.push_back(e.path());
    return out;
}

// A failed opening hands the caller no release function, so openArchiveChannel has to remove its
// own folder before the error returns.
TEST_F(ArchiveChannel, AnEngineThatDoesNotServeLeavesNothing) {
    // A temporary directory of its own, so folders of other processes cannot appear in the count.
    test::TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    Channel ch = (*profile().channels(list()))[0];
    struct Case {
        const char* name;
        std::string engine;
        // The two texts keep apart a program that could not be started and one that started but
        // never served its port.
        std::string error;
    } cases[] = {
        {"an engine that cannot start", tmp / "no-such-engine", "канал обновления не запущен"},
        {"an engine that exits at once", "/bin/false", "канал не поднялся"},
    };
    for (const auto& c : cases) {
        auto got = openArchiveChannel(callContext{}, c.engine, ch, "en0", "updates.test.velor.example");
        test::expectOutcome(got, c.error, c.name);
        EXPECT_TRUE(leftovers(tmp.path()).empty()) << c.name;
    }
    // The error is that of the document, not of the engine: an empty uplink is refused before
    // /bin/false could be found not to serve.
    auto refused = openArchiveChannel(callContext{}, "/bin/false", ch, "", "updates.test.velor.example");
    test::expectOutcome(refused, "неверный канал обновления", "no uplink");
    EXPECT_TRUE(leftovers(tmp.path()).empty());
    ::unsetenv("TMPDIR");
}

// A stand-in engine that opens the document's SOCKS5 port and waits to be killed.
const char* kListeningEngine = R"(#!/usr/bin/python3
import json, socket, sys
doc = json.load(open(sys.argv[3]))
s = socket.socket()
s.bind(("127.0.0.1", doc["inbounds"][0]["listen_port"]))
s.listen(64)
while True:
    c, _ = s.accept()
    c.close()
)";

bool portOpen(int port) {
    // Only a completed TCP connect within a second counts as open; nothing of SOCKS5 is spoken.
    return dialTCP("127.0.0.1", port, callContext{}.within(std::chrono::seconds(1))).has_value();
}

TEST_F(ArchiveChannel, TheEngineLivesNoLongerThanItsContext) {
    test::TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string engine = tmp / "engine";
    {
        // The temporary stream is closed at the end of this statement, so the script is whole
        // before it is started. It takes the document's path from its third argument and so
        // depends on the order of the engine's command line.
        std::ofstream(engine) << kListeningEngine;
    }
    ::chmod(engine.c_str(), 0755);
    // The engine's port is awaited on the real clock, with a channel CA valid now.
    Channel ch = (*profile().channels(list()))[0];
    scoped.reset();
    // Replaced on the channel alone; openArchiveChannel is given no server list to compare the
    // certificate with.
    ch.Certificate = ca.issueCertificate(test::CertWindow{});
    std::stop_source cancel;
    callContext ctx;
    // The context carries a stop token and no deadline, so the port closing later can be put down
    // to request_stop.
    ctx.stop = cancel.get_token();
    auto opened = openArchiveChannel(ctx, engine, ch, "en0", "updates.test.velor.example");
    ASSERT_TRUE(opened) << opened.error().message;
    auto dirs = leftovers(tmp.path());
    // Must hold before dirs[0] is used; one folder for both files is also what lets a single
    // release remove them.
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::stat((dirs[0] + "/archive.json").c_str(), &st), 0);
    // Both files hold the secret, the document as its inbound password, so both must be readable
    // by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dirs[0] + "/engine.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = readJSON(*readOwnFileUpTo(dirs[0] + "/archive.json", 1 << 16));
    ASSERT_TRUE(doc);
    // The port is picked inside openArchiveChannel, so the test has to learn it from the document.
    int port = (*doc)["inbounds"][0]["listen_port"].get<int>();
    EXPECT_EQ((*doc)["inbounds"][0]["users"][0]["password"], *readOwnFileUpTo(dirs[0] + "/engine.secret", 4096));
    // Checked before the stop, so that the closed port afterwards means the engine ended and not
    // that it never listened.
    EXPECT_TRUE(portOpen(port));

    // Ending the context ends the engine; the release removes the folder.
    cancel.request_stop();
    // The engine ends some time after request_stop returns, hence the polling for up to five
    // seconds.
    EXPECT_TRUE(test::within(std::chrono::seconds(5), [&] { return !portOpen(port); }));
    // Called when the engine is already gone, so the release has to cope with that and still
    // remove the folder.
    opened->release();
    EXPECT_TRUE(leftovers(tmp.path()).empty());
    ::unsetenv("TMPDIR");
}

// The client through a SOCKS5 entry: the host goes by name, TLS is checked
// against the trust store, and nothing but the origin's host is carried.
TEST_F(ArchiveChannel, TheClientGoesByNameThroughTheEntry) {
    test::TempDir certDir;
    test::TestCA webCA;
    // OpenSSL takes its default trust file from SSL_CERT_FILE, so the client can verify the origin
    // without a trust option of its own.
    webCA.writeCert(certDir / "ca.pem");
    ::setenv("SSL_CERT_FILE", (certDir / "ca.pem").c_str(), 1);
    test::UpdateOrigin origin(webCA);
    origin.put("/app/macos/x/full.zip", "archive");
    test::FakeSocksOptions o;
    o.password = "s3cret";
    // Leads the name with port 443 to the origin's real port. The name need not resolve on this
    // machine, and a client that sent an address would not match this entry.
    o.forward[std::string(test::kTestOriginHost) + ":443"] = origin.port();
    test::FakeSocks socks(o);

    // The host goes to the client and to the dialler alike; the dialler passes it to the entry as
    // a name.
    auto client = archiveClient(test::kTestOriginHost, archiveSocksDial(socks.port(), "s3cret", test::kTestOriginHost, {}));
    ASSERT_TRUE(client) << client.error().message;
    httpRequest req;
    req.host = test::kTestOriginHost;
    req.target = "/app/macos/x/full.zip";
    auto reply = (*client)->roundTrip(callContext{}.within(std::chrono::seconds(20)), req);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "archive");
    EXPECT_EQ(socks.lastTarget(), std::string(test::kTestOriginHost) + ":443");

    // Only the host changes; the connect count stays at the one made by the download above.
    req.host = "elsewhere.test";
    EXPECT_FALSE((*client)->roundTrip(callContext{}.within(std::chrono::seconds(20)), req));
    EXPECT_EQ(socks.connects(), 1) << "another host is never dialled";

    // Making the client succeeds even with a wrong secret, because the secret is first used when a
    // request dials.
    auto wrongSecret = archiveClient(test::kTestOriginHost, archiveSocksDial(socks.port(), "other", test::kTestOriginHost, {}));
    ASSERT_TRUE(wrongSecret);
    // Back to the right host, so that the secret is the only thing wrong.
    req.host = test::kTestOriginHost;
    EXPECT_FALSE((*wrongSecret)->roundTrip(callContext{}.within(std::chrono::seconds(20)), req));

    origin.setMode(test::OriginMode::redirect);
    auto redirected = (*client)->roundTrip(callContext{}.within(std::chrono::seconds(20)), req);
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().message, "перенаправление обновления запрещено");
    // The two are the first download and the redirected request; the tries with another host and
    // with the wrong secret never reached the origin.
    EXPECT_EQ(origin.log().size(), 2u) << "the redirect target was never asked";
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace velor
