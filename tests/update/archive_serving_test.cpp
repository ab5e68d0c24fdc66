// Archive serving on the manual clock: admission, the window, the provider's
// re-check, the origin's replies through the real download client (TLS to the
// test origin, trusted through SSL_CERT_FILE), pacing, the withheld last piece
// and the watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "helper/net/conn.h"
#include "helper/update/archive_channel.h"
#include "helper/update/updater.h"
#include "tests/support/http_request.h"
#include "tests/support/process.h"
#include "tests/support/release_maker.h"
#include "tests/support/update_origin.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

// Tests how AppUpdater hands out an archive: prepare sets the permission, serveHTTP admits a
// request, asks the provider again, opens a channel and reads the origin's headers, and the
// reply's stream then delivers the body in paced pieces. The fixture replaces the provider's
// answer, the channel and the pacing wait, so time moves only when a test or the pace hook
// advances the manual clock. A Response owns its transfer: busy and the channel are given back by
// the time it is gone, so tests drop it before they check. A new prepare opens a new window.
const std::chrono::milliseconds kWait{20000};  // a bound of real time for what another thread or process does

using http::Request;
using http::Response;

const SysTime kNow = SysTime(std::chrono::seconds(1'800'000'000));
const std::string kCap(64, 'c');

// The headers every plain request carries; get() appends its extras after them.
std::vector<std::pair<std::string, std::string>> good() {
    return {{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", kCap}};
}

// What the client receives of a streamed body, and when (on the process clock).
struct Collected : http::BodyWriter {
    // Guards bytes and times, because the watcher test runs the transfer on another thread.
    std::mutex m;
    std::string bytes;
    std::vector<MonoTime> times;
    std::atomic<size_t> pieces{0};
    bool write(std::string_view b) override {
        std::lock_guard lk(m);
        bytes.append(b);
        times.push_back(steadyNow());
        // Counted after the bytes are stored, so whoever sees pieces above zero also finds data in
        // bytes.
        ++pieces;
        return true;
    }
    size_t size() {
        std::lock_guard lk(m);
        return bytes.size();
    }
};

// The hooks set in publish capture this, so a transfer or thread that still uses them has to end
// before the test body does.
class Serving : public ::testing::Test {
protected:
    // The trust file is in place before publish makes the updater, and so before the first TLS
    // connection.
    void SetUp() override {
        ca.writeCert(certDir / "ca.pem");
        ::setenv("SSL_CERT_FILE", (certDir / "ca.pem").c_str(), 1);
        publish(test::sampleRelease());
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Puts the release's archives on the origin and makes it the current permission.
    void publish(test::Release r) {
        release = std::move(r);
        for (const auto& a : release.archives) origin.put(a.cdnPath(), a.bytes);
        // Made once: a later publish keeps the updater and gives it a new permission through
        // prepare.
        if (!u) u = test::directUpdater(env);
        // Answers both prepare and the re-check during a download; setting answered between the
        // two makes the provider change its mind.
        env.provider.answer = [this](const test::SeamProvider::Call&) -> Result<std::string> {
            std::lock_guard lk(answerMu);
            // Built anew with the manual time at every call, so the metadata does not age while
            // tests advance the clock by minutes.
            return test::releaseMetadata(answered ? *answered : release, now()).dump();
        };
        auto reply = u->prepare(false);
        ASSERT_TRUE(reply) << reply.error().message;
        // Takes the place of the engine: it counts the opening, keeps the state it was given, and
        // fails when openError is set.
        u->archive = [this](const callContext&, const Reply& state) -> Result<UpdateArchiveChannel> {
            ++opened;
            openedWith = state;
            if (!openError.empty()) return fail(openError);
            int port = origin.port();
            // The client is the real one and checks TLS for kTestOriginHost; only the dial is
            // replaced, by a plain connect to the origin on loopback.
            auto client = archiveClient(test::kTestOriginHost,
                                        [port](const callContext& ctx) { return dialTCP("127.0.0.1", port, ctx); });
            if (!client) return fail(client.error());
            return UpdateArchiveChannel{*client, [this] { ++released; }};
        };
        // Waits move the manual clock to the moment asked for, so the times a
        // piece is written at are the transfer's own schedule.
        u->pace = [this](MonoTime until, std::stop_token stop) {
            // A moment already past moves nothing: the clock does not go back, and a late piece is
            // written at once.
            MonoTime t = clock.steadyNow();
            if (until > t) clock.advance(until - t);
            return !stop.stop_requested();
        };
    }

    // Digest and file name must belong to the same archive; the digest of one with the name of
    // another gives 404.
    std::string path(size_t i = 0) const {
        return "/artifact/" + release.archives[i].sha256 + "/" + release.archives[i].fileName();
    }
    // The reply comes back with its body not yet delivered: deliver() runs the stream, and
    // dropping the reply unread ends the transfer.
    Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto h = good();
        h.insert(h.end(), extra.begin(), extra.end());
        return u->serveHTTP(test::makeRequest("GET", target, h));
    }
    // The whole exchange: the reply and, for a streamed one, what its body delivered.
    std::string deliver(Response& res) {
        Collected c;
        // A refusal has no stream and gives an empty string; its text is in res.body.
        if (res.stream) res.stream(c);
        return c.bytes;
    }
    int64_t attempts() {
        // Takes the updater's own mutex, which guards this counter and busy.
        std::lock_guard lk(u->mu);
        return u->attempts;
    }
    bool busy() {
        std::lock_guard lk(u->mu);
        return u->busy;
    }

    // Declared before installed, which refers to it, and before u: members are destroyed in
    // reverse order, so the clock outlives the updater.
    ManualClock clock{kNow};
    ScopedClock installed{clock};
    test::TempDir certDir;
    test::TestCA ca;
    test::UpdateOrigin origin{ca};
    test::UpdaterEnv env;
    std::shared_ptr<AppUpdater> u;
    test::Release release;
    std::mutex answerMu;
    std::optional<test::Release> answered;  // what the re-check answers, when not the release
    // Equal once every opened channel has been given back; an opening that fails through openError
    // raises opened alone.
    std::atomic<int> opened{0}, released{0};
    Reply openedWith;
    std::string openError;
    // Atomic, because the test thread sets it while the running transfer asks for it through
    // clientGone.
    std::atomic<bool> gone{false};
};

TEST_F(Serving, TheArchiveWithItsHeadersAndTheRequestToTheOrigin) {
    Response res = get(path());
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.contentType, "application/octet-stream");
    EXPECT_EQ(res.streamLength, release.archives[0].bytes.size());
    EXPECT_EQ(res.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
    EXPECT_EQ(deliver(res), release.archives[0].bytes);
    // Drops the reply first, since the release and the cleared busy flag are promised only once it
    // is gone.
    res = Response{};
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(busy());
    EXPECT_EQ(openedWith.Channels.at(0).ID, "center-n1-a") << "the channel opens for the state taken at admission";

    auto log = origin.log();
    // A single entry also shows that no separate request for the size goes before the GET.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].requestLine, "GET " + release.archives[0].cdnPath() + " HTTP/1.1");
    EXPECT_EQ(log[0].header("Host"), test::kTestOriginHost);
    // The bytes are checked against the published size and digest, which a compressed body would
    // not fit.
    EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(log[0].header("Connection"), "close");

    // The second download under this permission, and so the last one it allows.
    Response delta = get(path(1));
    ASSERT_EQ(delta.status, 200);
    EXPECT_EQ(deliver(delta), release.archives[1].bytes);
}

// Range is looked at before the address: an unknown archive asked for with Range gets 416, not
// 404. None of the refusals 416, 404 and 429 raises attempts.
TEST_F(Serving, AdmissionOrder) {
    // A Range header comes first, and it is no attempt.
    for (const char* range : {"bytes=0-", "", "bytes=10-20"}) {
        // The empty value is refused as well, so the presence of the header decides and not what
        // it says.
        Response res = get(path(), {{"Range", range}});
        EXPECT_EQ(res.status, 416) << range;
        EXPECT_EQ(res.body, "возобновление недоступно; начните загрузку заново\n");
        // The lower-case name shows that the header is found whatever its case.
        EXPECT_EQ(get("/artifact/" + std::string(64, '0') + "/full.zip", {{"range", range}}).status, 416);
    }
    EXPECT_EQ(attempts(), 0);
    // An unknown digest, a known digest with another archive's name, a trailing slash and a
    // missing name: a partial match is not enough.
    struct Case {
        std::string target;
        int status;
    } unknown[] = {
        {"/artifact/" + std::string(64, '0') + "/full.zip", 404},
        {"/artifact/" + release.archives[0].sha256 + "/delta.patch", 404},
        {"/artifact/" + release.archives[0].sha256 + "/full.zip/", 404},
        {"/artifact/" + release.archives[0].sha256, 404},
    };
    for (const auto& c : unknown) {
        Response res = get(c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, "404 page not found\n") << c.target;
    }
    EXPECT_EQ(attempts(), 0);

    // One at a time: while the first reply is held, the second is refused.
    Response first = get(path());
    ASSERT_EQ(first.status, 200);
    // Busy is set at admission, though no byte of the body has been asked for yet.
    EXPECT_TRUE(busy());
    // Another archive is refused too: the limit is one transfer per updater, not one per archive.
    Response second = get(path(1));
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body, "загрузка уже выполняется\n");
    EXPECT_EQ(attempts(), 1) << "a refusal while busy is no attempt";
    first = Response{};
    EXPECT_FALSE(busy()) << "a transfer never started still clears busy";
    EXPECT_EQ(released.load(), 1);
}

// The count and the time are tested apart: first a third download soon after two others, then
// downloads 14:59, 15:00 and 16:00 minutes after the first one of their permission.
TEST_F(Serving, TwoDownloadsPerPermissionWithinFifteenMinutes) {
    for (int i = 0; i < 2; ++i) {
        // Lives for one round only, so busy is clear again before the next request.
        Response res = get(path());
        ASSERT_EQ(res.status, 200);
        deliver(res);
    }
    Response third = get(path());
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body, "повторите проверку обновлений\n");

    // A new permission opens a new window.
    ASSERT_TRUE(u->prepare(false));
    EXPECT_EQ(attempts(), 0);
    Response again = get(path());
    EXPECT_EQ(again.status, 200);
    again = Response{};

    // The window runs from the first admitted download: just before 15
    // minutes a second one still passes; exactly at the deadline it is still
    // admitted (and counted), but its time is up before anything is fetched.
    clock.advance(std::chrono::minutes(15));
    ASSERT_TRUE(u->prepare(false));
    Response a = get(path());
    EXPECT_EQ(a.status, 200);
    // Dropped without running the stream, so no paced write moves the clock and the window can be
    // reckoned to the second.
    a = Response{};
    // 900 s less 1 s puts b 899 s after a: still inside the window, and the second of the two
    // attempts.
    clock.advance(std::chrono::minutes(15) - std::chrono::seconds(1));
    Response b = get(path());
    EXPECT_EQ(b.status, 200);
    b = Response{};
    ASSERT_TRUE(u->prepare(false));
    Response first = get(path());
    ASSERT_EQ(first.status, 200);
    first = Response{};
    clock.advance(std::chrono::minutes(15));
    Response atDeadline = get(path());
    // 502, because the request was admitted and failed at the fetch; a minute later the window
    // itself refuses with 503.
    EXPECT_EQ(atDeadline.status, 502);
    EXPECT_EQ(attempts(), 2);
    ASSERT_TRUE(u->prepare(false));
    Response c = get(path());
    ASSERT_EQ(c.status, 200);
    c = Response{};
    clock.advance(std::chrono::minutes(16));
    Response late = get(path());
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(attempts(), 1) << "a download refused by the window is no attempt";
}

// The attempt is counted before the service and the channel are asked, so two failures use up the
// permission although nothing was delivered.
TEST_F(Serving, RefusalsAfterAdmissionStillCountAsAttempts) {
    env.service.reachable = false;
    Response res = get(path());
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "соединение недоступно\n");
    // Reachable again, so the next failure can only be the channel's.
    env.service.reachable = true;
    openError = "канал не поднялся";
    res = get(path());
    EXPECT_EQ(res.status, 503);
    // The client gets a general text; the hook's own error is not passed on.
    EXPECT_EQ(res.body, "канал обновления недоступен\n");
    EXPECT_EQ(attempts(), 2);
    EXPECT_FALSE(busy());
    // openError is still set, yet the reply is the one for a spent permission: the count is
    // checked before a channel is opened.
    res = get(path());
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "повторите проверку обновлений\n");
    EXPECT_EQ(released.load(), 0) << "a channel that did not open has nothing to release";
}

TEST_F(Serving, TheProviderMustStillOfferExactlyThisArchive) {
    auto base = test::sampleRelease();
    struct Case {
        const char* name;
        // A null change stands for a provider that answers with an error instead of a release.
        std::function<void(test::Release&)> change;
    } cases[] = {
        {"the decision is current", [](test::Release& r) {
             r.decision = "current";
             r.archives.clear();
         }},
        {"the feed differs in one byte", [](test::Release& r) { r.description += "."; }},
        {"the archive is gone from the offer", [](test::Release& r) { r.archives.pop_back(); r.archives.push_back(test::makeArchive("delta", 512, 9, 12)); }},
        {"the provider refuses", nullptr},
    };
    for (const auto& c : cases) {
        // Runs while answered is empty and so permits the plain release; the changed answer is set
        // afterwards and meets only the re-check.
        ASSERT_TRUE(u->prepare(false));  // a fresh window for every row
        {
            std::lock_guard lk(answerMu);
            answered = base;
            if (c.change) c.change(*answered);
        }
        // Replaces the hook for the rest of the test, so this row has to stay last: prepare in a
        // later row would fail.
        if (!c.change) env.provider.answer = [](const test::SeamProvider::Call&) -> Result<std::string> {
            return fail("центр: unavailable (503)");
        };
        // Asks for the last archive, the one the third row swaps for another delta. In the second
        // row the archive itself is unchanged and is still refused, because the feed around it
        // differs.
        Response res = get(path(1));
        EXPECT_EQ(res.status, 403) << c.name;
        EXPECT_EQ(res.body, "выпуск больше не разрешён\n") << c.name;
        EXPECT_EQ(attempts(), 1) << c.name;
        EXPECT_EQ(opened.load(), 0) << c.name << ": no channel is opened";
        std::lock_guard lk(answerMu);
        // Cleared so that prepare in the next row sees the plain release again.
        answered.reset();
    }
}

// Every row but the first changes one field, so a field left out of the comparison fails a row of
// its own.
TEST(SameUpdateObject, EveryFieldCounts) {
    UpdateObject a{std::string(64, 'a'), 10, "delta", 12, 10, "/app/macos/x/delta.patch"};
    struct Case {
        const char* name;
        std::function<void(UpdateObject&)> change;
        bool same;
    } cases[] = {
        {"itself", [](UpdateObject&) {}, true},
        {"sha256", [](UpdateObject& o) { o.SHA[0] = 'b'; }, false},
        {"size", [](UpdateObject& o) { o.Size = 11; }, false},
        {"kind", [](UpdateObject& o) { o.Kind = "full"; }, false},
        {"helper protocol", [](UpdateObject& o) { o.Protocol = 11; }, false},
        {"path", [](UpdateObject& o) { o.CDNPath += "x"; }, false},
        {"another base build", [](UpdateObject& o) { o.FromBuild = 11; }, false},
        {"no base build", [](UpdateObject& o) { o.FromBuild.reset(); }, false},
    };
    for (const auto& c : cases) {
        UpdateObject b = a;
        c.change(b);
        EXPECT_EQ(sameUpdateObject(a, b), c.same) << c.name;
        // Asked in both orders, because a base build may be absent on either side alone.
        EXPECT_EQ(sameUpdateObject(b, a), c.same) << c.name;
    }
    // Two absent base builds are equal, while one absent against one present is not.
    UpdateObject none = a, noneToo = a;
    none.FromBuild.reset();
    noneToo.FromBuild.reset();
    EXPECT_TRUE(sameUpdateObject(none, noneToo));
}

// A redirect fails as a fetch, while an answer of the wrong form, length or status is reported as
// a bad reply of the origin.
TEST_F(Serving, TheOriginsReplies) {
    struct Case {
        test::OriginMode mode;
        int status;
        const char* body;
    } cases[] = {
        {test::OriginMode::redirect, 502, "не удалось загрузить обновление\n"},
        {test::OriginMode::chunked, 502, "неверный ответ источника обновлений\n"},
        {test::OriginMode::gzip, 502, "неверный ответ источника обновлений\n"},
        {test::OriginMode::wrongLength, 502, "неверный ответ источника обновлений\n"},
        {test::OriginMode::notFound, 502, "неверный ответ источника обновлений\n"},
    };
    int row = 0;
    for (const auto& c : cases) {
        // Five rows would exceed the two attempts of one permission, so each gets its own.
        ASSERT_TRUE(u->prepare(false));
        origin.setMode(c.mode);
        Response res = get(path());
        EXPECT_EQ(res.status, c.status) << row;
        EXPECT_EQ(res.body, c.body) << row;
        // The origin's headers are judged before the reply is chosen, so a bad one gives an error
        // status and no body to stream.
        EXPECT_FALSE(res.stream) << row;
        EXPECT_EQ(released.load(), opened.load()) << row << ": the channel is released on every way out";
        // Clear while res is still alive: a refused reply holds nothing.
        EXPECT_FALSE(busy());
        ++row;
    }
    // The redirect was not followed: one request per row reached the origin.
    EXPECT_EQ(origin.log().size(), std::size(cases));
}

TEST_F(Serving, AnOriginOutsideTrustIsRefused) {
    // This authority is not in the file SSL_CERT_FILE names, so certificates it signs do not
    // verify.
    test::TestCA other;
    test::UpdateOrigin stranger(other);
    // The stranger has the right files under the right paths, so only its certificate can cause
    // the refusal.
    for (const auto& a : release.archives) stranger.put(a.cdnPath(), a.bytes);
    // Replaces the fixture's hook and refers to the local stranger, so it may be used within this
    // test only.
    u->archive = [&](const callContext&, const Reply&) -> Result<UpdateArchiveChannel> {
        int port = stranger.port();
        auto client = archiveClient(test::kTestOriginHost,
                                    [port](const callContext& ctx) { return dialTCP("127.0.0.1", port, ctx); });
        if (!client) return fail(client.error());
        return UpdateArchiveChannel{*client, [] {}};
    };
    Response res = get(path());
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, "не удалось загрузить обновление\n");
    EXPECT_TRUE(stranger.log().empty()) << "no request goes to a host whose certificate fails";
}

// The digest is known only when the whole archive has been read, so the last piece is held until
// then and dropped on a mismatch.
TEST_F(Serving, AMismatchingDigestWithholdsTheLastPiece) {
    struct Case {
        // 100000 bytes are 3 × 32768 = 98304 and a last piece of 1696, which is withheld. 65536
        // bytes are exactly two pieces, so a whole one is withheld and 32768 arrive.
        size_t size;
        size_t delivered;
    } cases[] = {
        {100000, 98304},       // three whole pieces, the fourth withheld
        {32768 * 2, 32768},    // the last whole piece withheld
        {32768, 0},            // a one-piece archive: headers only
        {100, 0},
    };
    for (const auto& c : cases) {
        test::Release r = test::sampleRelease();
        r.archives = {test::makeArchive("full", c.size, static_cast<uint32_t>(c.size))};
        // Also prepares again, which gives every row its own permission.
        publish(r);
        origin.setMode(test::OriginMode::wrongBytes);
        Response res = get(path());
        ASSERT_EQ(res.status, 200) << c.size << ": the headers go out before the digest is known";
        // The full length is promised and the status is already 200, so a body that ends short is
        // what tells the client of the failure.
        EXPECT_EQ(res.streamLength, c.size);
        std::string got = deliver(res);
        EXPECT_EQ(got.size(), c.delivered) << c.size;
        // What did arrive equals the true archive, so the altered bytes lie in the piece held
        // back.
        EXPECT_EQ(got, r.archives[0].bytes.substr(0, c.delivered)) << c.size;
        origin.setMode(test::OriginMode::normal);
    }
}

TEST_F(Serving, PacedAtTwoMebibytesPerSecondFromTheStart) {
    test::Release r = test::sampleRelease();
    r.archives = {test::makeArchive("full", 4 << 20, 4)};
    publish(r);
    // Taken before the request, because the schedule runs from the start of the transfer.
    MonoTime start = clock.steadyNow();
    Response res = get(path());
    ASSERT_EQ(res.status, 200);
    Collected c;
    res.stream(c);
    ASSERT_EQ(c.bytes, r.archives[0].bytes);
    // One write per piece: 4 MiB in pieces of 32768 bytes makes 128.
    ASSERT_EQ(c.times.size(), (4u << 20) / kArchivePiece);
    for (size_t i = 0; i < c.times.size(); ++i) {
        // Piece i is due when all bytes up to its end fit the rate: at 2 MiB a second the first is
        // due after 15.625 ms and the last, i = 127, after 2 s. Multiplying before dividing keeps
        // the fraction, and 4 MiB times 10^9 still fits 64 bits.
        auto due = start + std::chrono::nanoseconds(static_cast<int64_t>((i + 1) * kArchivePiece) * 1'000'000'000 /
                                                    kArchiveRate);
        EXPECT_GE(c.times[i], due) << "piece " << i;
    }
    // Exact only because the pace hook moves the clock to the very moment asked for; a real clock
    // would allow just a lower bound.
    EXPECT_EQ(c.times.back() - start, std::chrono::seconds(2)) << "4 MiB from a fast origin takes 2 s";
}

// The watcher ends a running transfer within a tick of any change, and the
// channel with it.
TEST_F(Serving, TheWatcherCutsTheTransfer) {
    struct Case {
        const char* name;
        // Each change takes away one thing the admission rested on: the account, its server list,
        // the active channel, the service, the client or the time left.
        std::function<void()> change;
    } cases[] = {
        {"sign-out", [this] { env.account->set("", 1); }},
        {"another account", [this] { env.account->set("token-2", 1); }},
        {"another server list", [this] { env.account->set("token-1", 2); }},
        {"a channel switch", [this] { env.service.change([](Reply& r) { r.Active = 1; }); }},
        {"the system service stops", [this] { env.service.reachable = false; }},
        {"the client goes away", [this] { gone = true; }},
        {"the window's deadline", [this] { clock.advance(std::chrono::minutes(15)); }},
    };
    test::Release r = test::sampleRelease();
    r.archives = {test::makeArchive("full", 1 << 20, 5)};
    publish(r);
    origin.setRate(64 * 1024);  // slow enough that the transfer outlives the change
    for (const auto& c : cases) {
        // These four lines undo the change of the row before; prepare and the admission need the
        // first state again.
        env.account->set("token-1", 1);
        env.service.change([](Reply& rep) { rep.Active = 0; });
        env.service.reachable = true;
        gone = false;
        ASSERT_TRUE(u->prepare(false)) << c.name;
        // The counter runs on over the rows, so each row checks for a rise of one.
        int before = released.load();
        // Built here and not through get(), because clientGone has to be set on the request
        // itself.
        auto req = test::makeRequest("GET", path(), good());
        req.clientGone = [this] { return gone.load(); };
        Response res = u->serveHTTP(req);
        ASSERT_EQ(res.status, 200) << c.name;
        Collected got;
        std::atomic<bool> ended{false};
        // The stream blocks until the body ends, so it needs a thread of its own while this one
        // makes the change.
        std::thread transfer([&] {
            res.stream(got);
            ended = true;
        });
        // Waits for the first piece, so that the change meets a running transfer and not the
        // admission.
        ASSERT_TRUE(test::within(kWait, [&] { return got.pieces.load() > 0; })) << c.name;
        c.change();
        // Ticks until the transfer ends; a tick or two of the clock is all it takes.
        for (int i = 0; i < 2000 && !ended.load(); ++i) {
            // The watcher's ticks follow the manual clock, so they come only when it is advanced;
            // the short real sleep lets the other threads act on them. 2000 rounds of 5 ms bound
            // the loop at about 10 s.
            clock.advance(kArchiveWatchTick);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The thread uses res and got, so it has to end before either is read or dropped.
        transfer.join();
        // Fewer bytes than the archive has means the transfer was cut and did not simply finish.
        EXPECT_LT(got.size(), r.archives[0].bytes.size()) << c.name;
        res = Response{};
        EXPECT_EQ(released.load(), before + 1) << c.name;
        EXPECT_FALSE(busy()) << c.name;
    }
}

}  // namespace
}  // namespace velor
