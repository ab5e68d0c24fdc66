// The updater against a scripted loopback endpoint: feeds and archives made
// and signed like the provider's, the requests it sends, each way a check
// ends and its code, the installation and the relaunch, and a user check
// answered through fake windows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/update_framework/standard_updater.h"
#include "app/update_framework/update_windows.h"
#include "common/base64.h"
#include "common/read_file.h"
#include "common/text.h"
#include "feed/feed.h"
#include "tests/support/loopback_server.h"
#include "tests/support/paths.h"
#include "tests/support/release_maker.h"
#include "tests/update_framework/zip_maker.h"

namespace velor::app::updater {
namespace {

namespace fs = std::filesystem;
namespace fw = framework;
namespace codes = fw::codes;

// The value that must arrive unchanged, and once, in the session header of the requests.
const std::string kCapability(64, 'c');
const std::string kSessionHeader = "X-Velor-Update-Session";

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, and char may be signed, hence the
    // cast before the call.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What the endpoint answers on a path: the head's status line and headers,
// the body, and how much of it is sent before the connection closes.
struct Answer {
    std::string status = "200 OK";
    std::string body;
    std::optional<size_t> contentLength;  // default: the body's size
    // Cuts only what is sent. Content-Length still announces the full body unless contentLength is
    // set too, so a smaller value here produces a transfer that ends early or hangs.
    std::optional<size_t> sendOnly;       // default: all of it
    std::vector<std::string> extraHeaders;
    int holdMs = 0;  // the connection stays open this long after what was sent
    int pieceMs = 0;  // more than 0: the body goes in pieces of 64 KiB this far apart, as a paced endpoint sends it
    Answer() = default;
    Answer(std::string s, std::string b, std::optional<size_t> length = std::nullopt,
           std::optional<size_t> only = std::nullopt, std::vector<std::string> headers = {})
        : status(std::move(s)), body(std::move(b)), contentLength(length), sendOnly(only), extraHeaders(std::move(headers)) {}
};

struct Request {
    std::string method, target;
    // A list of pairs and not a map, so a header sent twice stays visible as two entries.
    std::vector<std::pair<std::string, std::string>> headers;
    // Header names are compared without regard to case, as HTTP defines them. Each match adds one,
    // so the tests can tell a header sent once from one that was repeated.
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers) n += lower(h.first) == lower(name);
        return n;
    }
    // Gives the first match. An absent header and an empty one both read as an empty string; count
    // tells them apart.
    std::string value(const std::string& name) const {
        for (const auto& h : headers)
            if (lower(h.first) == lower(name)) return h.second;
        return {};
    }
};

class Endpoint {
public:
    // The handler captures this, so an Endpoint has to stay where it was constructed.
    Endpoint() : server_([this](int fd) { handle(fd); }) {}
    int port() const { return server_.port(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // Replaces an earlier answer for the same path. The tests rely on this: they serve the good
    // release first and then overwrite one path with the faulty reply.
    void answer(const std::string& path, Answer a) {
        std::lock_guard lk(mu_);
        answers_[path] = std::move(a);
    }
    // Returns a copy, so callers can walk the list without the lock while further connections add
    // to it.
    std::vector<Request> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    int count(const std::string& path) const {
        int n = 0;
        // requests() takes the lock, so this must not be called with mu_ held. The target must
        // match exactly, a query string included.
        for (const auto& r : requests()) n += r.target == path;
        return n;
    }

private:
    // Serves one request per connection, and records it before any byte of the answer goes out. A
    // test that has seen the result of a request can therefore count on finding it in the list.
    void handle(int fd) {
        std::string head;
        if (!test::recvHttpHeader(fd, head)) return;
        Request req;
        auto lines = splitLines(head);
        if (lines.empty()) return;
        // For "GET /appcast.xml HTTP/1.1" the spaces are at 3 and 16, so the method is the first 3
        // characters and the target the 12 that start at 4.
        auto sp1 = lines[0].find(' ');
        auto sp2 = lines[0].find(' ', sp1 + 1);
        req.method = lines[0].substr(0, sp1);
        req.target = lines[0].substr(sp1 + 1, sp2 - sp1 - 1);
        for (size_t i = 1; i < lines.size(); ++i) {
            // The first colon divides name and value, so a value with a colon of its own, such as
            // the Host with its port, stays whole.
            auto colon = lines[i].find(':');
            if (colon == std::string::npos) continue;
            std::string v = lines[i].substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            req.headers.emplace_back(lines[i].substr(0, colon), v);
        }
        Answer a;
        {
            // The answer is copied under the lock and sent after it is released. A slow or held
            // reply therefore does not block the test when it asks for the requests or sets
            // another answer.
            std::lock_guard lk(mu_);
            requests_.push_back(req);
            auto it = answers_.find(req.target);
            // A path nobody registered gets a 404, so an unexpected request fails visibly instead
            // of hanging.
            if (it == answers_.end()) a = Answer{"404 Not Found", "404 page not found\n"};
            else a = it->second;
        }
        std::string out = "HTTP/1.1 " + a.status + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(a.contentLength.value_or(a.body.size())) + "\r\nConnection: close\r\n";
        for (const auto& h : a.extraHeaders) out += h + "\r\n";
        out += "\r\n";
        // substr stops at the end of the body, so a sendOnly beyond its size sends all of it.
        std::string body = a.body.substr(0, a.sendOnly.value_or(a.body.size()));
        if (a.pieceMs <= 0) {
            test::sendBytes(fd, out + body);
        } else {
            test::sendBytes(fd, out);
            // The head has already gone out, and a pause precedes each piece. A body slightly over
            // 1 MiB makes 17 pieces, so at 30 ms apart it takes about half a second.
            for (size_t at = 0; at < body.size(); at += 65536) {
                std::this_thread::sleep_for(std::chrono::milliseconds(a.pieceMs));
                test::sendBytes(fd, body.substr(at, 65536));
            }
        }
        // Waits in steps of 20 ms, rounding up; 1500 ms makes 75 steps. The connection stays open
        // meanwhile, which keeps the client from seeing an end of the stream.
        for (int waited = 0; waited < a.holdMs; waited += 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static std::vector<std::string> splitLines(const std::string& head) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            // An empty line, where the next break is found at pos itself, ends the head. A last
            // line without its break is dropped.
            if (end == std::string::npos || end == pos) break;
            out.push_back(head.substr(pos, end - pos));
            pos = end + 2;
        }
        return out;
    }

    // Guards answers_ and requests_, which the test and the server's handler both use. It is
    // mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    // Declared last, so it is constructed after the data its handler uses and destroyed before
    // that data.
    test::LoopbackServer server_;
};

// Records the updater's calls in order as short strings, so a test can compare a whole run with
// one list. The flags below decide what the two questions about relaunching and installing are
// answered, and whether the action is run inside the answer.
struct FakeDelegate : fw::UpdaterDelegate {
    std::string address;
    std::vector<std::string> events;
    std::optional<fw::UpdateError> error;
    fw::DownloadRequest request;
    // True while one of the two calls that hand out an action is on the stack. The harness reads
    // it when a quit is requested, to detect a quit that comes from inside the delegate.
    bool inCall = false;
    // Answers.
    bool postpone = true;
    bool resumeAtOnce = false;
    bool installOnQuitAnswer = true;
    bool installNowAtOnce = false;
    std::function<void()> action;  // the last resume or install-now action

    // Sets inCall for the length of a scope, so it is cleared on each way out. It does not nest:
    // the end of an inner Call would clear the flag for the outer one too.
    struct Call {
        FakeDelegate& d;
        explicit Call(FakeDelegate& d) : d(d) { d.inCall = true; }
        ~Call() { d.inCall = false; }
    };
    std::string feedAddress() override {
        events.push_back("feedAddress");
        return address;
    }
    void willDownload(const fw::UpdateItem& item, const fw::DownloadRequest& r) override {
        events.push_back("willDownload " + item.version);
        request = r;
    }
    void didDownload(const fw::UpdateItem& item) override { events.push_back("didDownload " + item.version); }
    void willInstall(const fw::UpdateItem& item) override { events.push_back("willInstall " + item.version); }
    bool postponeRelaunch(const fw::UpdateItem& item, std::function<void()> resume) override {
        Call c(*this);
        events.push_back("postponeRelaunch " + item.version);
        // Kept before it is possibly run, so a test can run the same action again later and check
        // that the second run does nothing.
        action = resume;
        // Runs the action while the updater is still waiting for the answer, then returns postpone
        // all the same. The updater thus hears "postponed" about a relaunch that was already
        // resumed.
        if (resumeAtOnce) resume();
        return postpone;
    }
    bool installOnQuit(const fw::UpdateItem& item, std::function<void()> installNow) override {
        Call c(*this);
        events.push_back("installOnQuit " + item.version);
        action = installNow;
        if (installNowAtOnce) installNow();
        return installOnQuitAnswer;
    }
    void aborted(const fw::UpdateError& e) override {
        // The code goes into the event text, and the whole error is kept for tests that check its
        // domain or message.
        events.push_back("aborted " + std::to_string(e.code));
        error = e;
    }
    // True once a check has failed or has reached the point where it asks about relaunching or
    // quitting. rfind with position 0 is a prefix test, needed because the events carry a version
    // or code after the name. A check that ends without any of these three calls is not noticed
    // here.
    bool ended() const {
        for (const auto& e : events)
            if (e.rfind("aborted", 0) == 0 || e.rfind("postponeRelaunch", 0) == 0 || e.rfind("installOnQuit", 0) == 0)
                return true;
        return false;
    }
};

struct FakeWindows : UpdateWindows {
    std::vector<std::string> shown;
    std::function<void(bool)> answer;
    std::optional<bool> answerAtOnce;  // answers the offer inside the call
    uint64_t lastReceived = 0, lastTotal = 0;
    void showUpToDate() override { shown.push_back("upToDate"); }
    // Either answers inside the call, as an immediate click would, or keeps the callback so that
    // the test can answer later, or more than once.
    void showOffer(const fw::UpdateItem& item, std::function<void(bool)> a) override {
        shown.push_back("offer " + item.shortVersion + " " + item.description);
        if (answerAtOnce) a(*answerAtOnce);
        else answer = a;
    }
    void showProgress(uint64_t received, uint64_t total) override {
        // Consecutive progress calls leave a single entry, since their number depends on how the
        // data arrives. The latest figures are kept beside the list.
        if (shown.empty() || shown.back() != "progress") shown.push_back("progress");
        lastReceived = received;
        lastTotal = total;
    }
    void showFailure(int64_t code) override { shown.push_back("failure " + std::to_string(code)); }
    void closeAll() override { shown.push_back("closed"); }
};

void writeFileWithMode(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The stream is closed by the end of this statement. The chmod that follows sets the mode
    // exactly, whatever the umask took away when the file was created.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Hash and signature are both made from the given bytes, so the result is consistent. Tests that
// want a mismatch overwrite the signature afterwards.
test::ReleaseArchive signedArchive(const std::string& bytes) {
    test::ReleaseArchive a;
    a.kind = "full";
    a.bytes = bytes;
    a.sha256 = test::sha256Hex(bytes);
    a.signature = base64Encode(test::testUpdateSign(bytes));
    return a;
}

// Continues behind the inserted text, so a replacement that contains the searched text, such as
// "<link>x</link><pubDate>" for "<pubDate>", is not replaced again without end. from must not be
// empty. When it does not occur the text comes back unchanged, and a case built on the change
// would lose its fault.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

// Puts a bundle of build 12, the endpoint and the fakes around a started controller. A test
// changes the release, calls serve, overrides answers where needed, and then starts a check. The
// controller is the last member, so it is destroyed while the delegate, the windows and the
// folders it was given still exist.
struct Harness {
    test::TempDir dir;
    Endpoint endpoint;
    FakeDelegate delegate;
    FakeWindows windows;
    std::string bundle = dir / "velor.bundle";
    std::string downloads = dir / "downloads";
    std::string relaunched = dir / "relaunched";
    int quits = 0;
    // Stays true once any quit request arrived during a delegate call, even if later ones arrive
    // outside.
    bool quitInsideCall = false;
    test::Release release;
    std::unique_ptr<fw::StandardController> controller;

    // tweak sees the options with all defaults filled in and just before the controller is made,
    // so it can override any of them.
    explicit Harness(std::function<void(UpdaterOptions&)> tweak = {}) {
        fs::create_directories(bundle + "/Resources");
        fs::create_directories(downloads);
        writeFileWithMode(bundle + "/Info.json", "{\"CFBundleIdentifier\": \"org.velor.test\", \"CFBundleVersion\": \"12\"}\n");
        // Written aside and renamed, so that the file appears with its whole line.
        writeFileWithMode(dir / "fake-relaunch",
                          "#!/bin/sh\necho \"$@\" > '" + relaunched + ".part' && mv '" + relaunched + ".part' '" +
                              relaunched + "'\n",
                          0755);
        delegate.address = endpoint.origin() + "/appcast.xml";
        UpdaterOptions o;
        o.bundleFolder = bundle;
        o.ownBuild = 12;
        o.updateKey = test::testUpdatePublicKey();
        o.requestQuit = [this] {
            ++quits;
            // The earlier value comes first, so a later quit outside a call cannot clear what was
            // noticed.
            quitInsideCall = quitInsideCall || delegate.inCall;
        };
        o.windows = &windows;
        // The script writes its arguments to a file, so its existence shows that a relaunch was
        // started and its text shows with which options.
        o.relauncher = dir / "fake-relaunch";
        o.relaunchExecutable = "/opt/velor/velor";
        o.waitLocks = {dir / "app.lock", dir / "helper.lock"};
        o.downloadFolder = downloads;
        if (tweak) tweak(o);
        controller = makeStandardController(o, true, &delegate);
        updater().setExtraHeaders({{kSessionHeader, kCapability}});
        // With automatic checks off, only the test's own calls start a check; the exact request
        // counts depend on that.
        updater().setAutomaticChecks(false);
        // Lets a background check go on from the feed to the archive without asking anyone.
        updater().setAutomaticDownloads(true);

        release.title = "Велор 0.1.8";
        release.archives = {signedArchive(test::makeZip(dir / "made.zip", test::bundleEntries("13")))};
    }
    fw::Updater& updater() { return controller->updater(); }
    // Built from the current hash, so replacing the archive in release also changes the path.
    // Anything registered for the old path no longer applies.
    std::string archivePath() const { return "/artifact/" + release.archives[0].sha256 + "/full.zip"; }
    // The release maker writes a fixed port into the addresses. It is replaced with the endpoint's
    // real one before signing, because a change after signing would break the feed's signature.
    std::string feedPart() const {
        return replaced(test::releaseFeedXML(release), "127.0.0.1:40483", "127.0.0.1:" + std::to_string(endpoint.port()));
    }
    // The release as the endpoint serves it: the feed signed, the archive at its address.
    void serve() {
        // Takes the release as it is at this moment; a change made to it later is served only
        // after another call.
        endpoint.answer("/appcast.xml", {"200 OK", test::signFeed(feedPart())});
        endpoint.answer(archivePath(), {"200 OK", release.archives[0].bytes});
    }
    bool waitEnded() {
        // Runs the event loop while waiting, which the updater needs to make progress. Two
        // conditions are needed: an update waiting for the quit does not allow a new check, and a
        // check that ends without a closing call to the delegate shows only in canCheckNow.
        return QTest::qWaitFor([&] { return delegate.ended() || updater().canCheckNow(); }, 15000);
    }
    std::string info() const { return readFileUpTo(bundle + "/Info.json", 4096).value_or(""); }
    // Looks for the build number in quotes in Info.json, so it is true only when the bundle on
    // disk was really replaced.
    bool installed() const { return info().find("\"13\"") != std::string::npos; }
    bool downloadsEmpty() const { return fs::is_empty(downloads); }
};

TEST(StandardUpdater, ABackgroundCheckReadsTheFeedOnceWithExactlyTheExtraHeaders) {
    Harness h;
    h.serve();
    h.delegate.installOnQuitAnswer = true;
    h.updater().checkInBackground();
    // The check counts as running as soon as the call returns, before any reply has been read.
    EXPECT_FALSE(h.updater().canCheckNow());
    ASSERT_TRUE(h.waitEnded());
    // There is no willInstall yet: the update is downloaded and verified but waits for the
    // application to quit.
    EXPECT_EQ(h.delegate.events, (std::vector<std::string>{"feedAddress", "willDownload 13", "didDownload 13",
                                                            "installOnQuit 13"}));
    EXPECT_EQ(h.endpoint.count("/appcast.xml"), 1);
    EXPECT_EQ(h.endpoint.count(h.archivePath()), 1);
    ASSERT_EQ(h.endpoint.requests().size(), 2u);
    for (const auto& r : h.endpoint.requests()) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "GET");
        // Exactly once, so the extra header is neither lost nor doubled.
        EXPECT_EQ(r.count(kSessionHeader), 1);
        EXPECT_EQ(r.value(kSessionHeader), kCapability);
        EXPECT_EQ(r.value("Host"), "127.0.0.1:" + std::to_string(h.endpoint.port()));
        EXPECT_EQ(r.value("Accept-Encoding"), "identity");
        // The first, fourth and fifth would ask for a partial or conditional reply, and others
        // carry an origin or credentials. The updater asks for the whole body with nothing beyond
        // the session header.
        for (const char* absent : {"Range", "Origin", "Cookie", "If-Modified-Since", "If-None-Match", "Authorization",
                                   "Proxy-Connection"})
            EXPECT_EQ(r.count(absent), 0) << absent;
    }
    // The delegate is told of the download with the address and the session header.
    EXPECT_EQ(h.delegate.request.url, replaced(h.release.archives[0].loopbackURL(), "127.0.0.1:40483",
                                               "127.0.0.1:" + std::to_string(h.endpoint.port())));
    EXPECT_EQ(h.delegate.request.headers, (std::vector<std::pair<std::string, std::string>>{{kSessionHeader, kCapability}}));
    // Waiting for the quit: nothing installed, no further check.
    EXPECT_FALSE(h.installed());
    // A waiting update blocks further checks. The pause runs the event loop, so a request started
    // by mistake would have time to reach the endpoint before the count.
    EXPECT_FALSE(h.updater().canCheckNow());
    h.updater().checkInBackground();
    QTest::qWait(100);
    EXPECT_EQ(h.endpoint.count("/appcast.xml"), 1);

    // The installation is finished when this returns, hence the check right after it. The
    // relauncher is a process of its own, so its file has to be waited for.
    h.controller->applicationWillTerminate();
    EXPECT_TRUE(h.installed());
    EXPECT_EQ(h.quits, 0);  // already quitting
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(h.relaunched); }, 5000));
    EXPECT_TRUE(h.downloadsEmpty());
}

// Each row prepares one fault, names the code the check must end with, and may add a check of its
// own. The loop below applies the same expectations to all rows: one feed request, nothing
// installed, no quit, no relaunch, no file left over and no window.
TEST(StandardUpdater, EachWayACheckFailsEndsWithItsCodeAndInstallsNothing) {
    struct Case {
        const char* what;
        std::function<void(Harness&)> setup;
        int64_t code;
        std::function<void(Harness&)> check = {};
    };
    // Must come after serve, which registers the good archive on the same path and would overwrite
    // the fault.
    auto archiveAnswer = [](Harness& h, Answer a) { h.endpoint.answer(h.archivePath(), std::move(a)); };
    const Case cases[] = {
        {"the endpoint refuses the feed",
         [](Harness& h) { h.serve(); h.endpoint.answer("/appcast.xml", {"503 Service Unavailable", "повторите проверку обновлений\n"}); },
         codes::kFeedUnreadable},
        {"the feed redirects",
         [](Harness& h) {
             // The redirect's target is a correctly signed feed, so following it would succeed.
             // The count of 0 shows that the updater did not even ask for it.
             h.serve();
             h.endpoint.answer("/appcast.xml", {"302 Found", "", std::nullopt, std::nullopt, {"Location: /elsewhere.xml"}});
             h.endpoint.answer("/elsewhere.xml", {"200 OK", test::signFeed(h.feedPart())});
         },
         codes::kFeedUnreadable, [](Harness& h) { EXPECT_EQ(h.endpoint.count("/elsewhere.xml"), 0); }},
        {"a feed larger than a feed may be",
         [](Harness& h) { h.serve(); h.endpoint.answer("/appcast.xml", {"200 OK", std::string(kMaxFeedBytes + 1, ' ')}); },
         codes::kFeedUnreadable},
        {"a compressed feed",
         [](Harness& h) {
             // The bytes are the good feed as it stands; the header alone claims a compression.
             // The reply must be refused for the header, before its content is considered.
             h.serve();
             h.endpoint.answer("/appcast.xml", {"200 OK", test::signFeed(h.feedPart()), std::nullopt, std::nullopt,
                                                {"Content-Encoding: gzip"}});
         },
         codes::kFeedUnreadable},
        {"an unsigned feed", [](Harness& h) { h.serve(); h.endpoint.answer("/appcast.xml", {"200 OK", h.feedPart()}); },
         codes::kFeedSignature},
        {"a feed changed after signing",
         [](Harness& h) {
             // Changed after signing, so the signature no longer fits. The case two below changes
             // the text before signing: its signature is good and only the content is refused,
             // which gives the other code.
             h.serve();
             h.endpoint.answer("/appcast.xml", {"200 OK", replaced(test::signFeed(h.feedPart()), "Исправления", "Исправлено!")});
         },
         codes::kFeedSignature},
        {"a signed feed outside the allowed subset",
         [](Harness& h) {
             h.serve();
             h.endpoint.answer("/appcast.xml", {"200 OK", test::signFeed(replaced(h.feedPart(), "<pubDate>", "<link>x</link><pubDate>"))});
         },
         codes::kFeedUnreadable},
        {"a feed offering this very build",
         [](Harness& h) { h.release.build = 12; h.serve(); }, codes::kNothingToInstall,
         [](Harness& h) { EXPECT_EQ(h.endpoint.count(h.archivePath()), 0); }},
        {"a feed without an item",
         [](Harness& h) { h.release.decision = "current"; h.serve(); }, codes::kNothingToInstall},
        {"an archive on another endpoint",
         [](Harness& h) {
             // feedPart has already put in the endpoint's real port, so that is the text to search
             // for. The altered feed is signed again, leaving the foreign address as its only
             // fault.
             std::string part = replaced(h.feedPart(), "127.0.0.1:" + std::to_string(h.endpoint.port()) + "/artifact",
                                         "127.0.0.1:1/artifact");
             h.endpoint.answer("/appcast.xml", {"200 OK", test::signFeed(part)});
         },
         codes::kFeedUnreadable},
        {"an archive larger than allowed",
         [](Harness& h) {
             // One byte over the limit in the feed's own length attribute. The archive must be
             // refused on that figure alone, so its path is not requested at all.
             std::string part = replaced(h.feedPart(), "length=\"" + std::to_string(h.release.archives[0].bytes.size()) + "\"",
                                         "length=\"" + std::to_string(kMaxArchiveBytes + 1) + "\"");
             h.endpoint.answer("/appcast.xml", {"200 OK", test::signFeed(part)});
         },
         codes::kFeedUnreadable, [](Harness& h) { EXPECT_EQ(h.endpoint.count(h.archivePath()), 0); }},
        {"the endpoint refuses the archive",
         [&](Harness& h) { h.serve(); archiveAnswer(h, {"403 Forbidden", "выпуск больше не разрешён\n"}); },
         codes::kDownloadFailed},
        {"the archive's body is cut short",
         [&](Harness& h) {
             h.serve();
             // The full size is announced but 100 bytes are held back before the connection
             // closes, so the transfer itself is incomplete.
             archiveAnswer(h, {"200 OK", h.release.archives[0].bytes, std::nullopt, h.release.archives[0].bytes.size() - 100});
         },
         codes::kDownloadFailed},
        {"a complete reply shorter than the feed's length",
         [&](Harness& h) {
             h.serve();
             std::string b = h.release.archives[0].bytes;
             // Here the announced length is the shortened one, so as HTTP the reply is complete.
             // Only the comparison with the length in the feed shows the missing byte.
             b.resize(b.size() - 1);
             archiveAnswer(h, {"200 OK", b});
         },
         codes::kDownloadFailed},
        {"an archive longer than the feed's length",
         [&](Harness& h) { h.serve(); archiveAnswer(h, {"200 OK", h.release.archives[0].bytes + "extra"}); },
         codes::kDownloadFailed},
        {"a compressed archive",
         [&](Harness& h) {
             h.serve();
             archiveAnswer(h, {"200 OK", h.release.archives[0].bytes, std::nullopt, std::nullopt, {"Content-Encoding: gzip"}});
         },
         codes::kDownloadFailed},
        {"an archive whose signature in the feed does not match",
         [](Harness& h) {
             // Replaced before serve, so the feed around it is signed correctly and the fault is
             // found only once the archive has been downloaded.
             h.release.archives[0].signature = base64Encode(test::testUpdateSign("other bytes"));
             h.serve();
         },
         codes::kArchiveSignature},
        {"an archive with a signature of the wrong size",
         [](Harness& h) { h.release.archives[0].signature = base64Encode("short"); h.serve(); }, codes::kArchiveSignature},
        {"an archive of another build",
         [](Harness& h) {
             // The entry is replaced as a whole, so path, length, hash and signature fit the new
             // bytes. Only the build inside, 14 against the 13 of the feed, is wrong, which is
             // noticed when installing.
             h.release.archives[0] = signedArchive(test::makeZip(h.dir / "made.zip", test::bundleEntries("14")));
             h.serve();
         },
         codes::kInstallationFailed},
        {"an archive with a link in it",
         [](Harness& h) {
             // Properly signed and of the right build; the link entry alone makes the installer
             // refuse it.
             auto e = test::bundleEntries("13");
             e.push_back({"Resources/netcore", "/bin/sh", 0777, true});
             h.release.archives[0] = signedArchive(test::makeZip(h.dir / "made.zip", e));
             h.serve();
         },
         codes::kInstallationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // A background update would otherwise stop and wait for the quit. Running the action at
        // once lets the last two rows reach the installation and fail there.
        h.delegate.installNowAtOnce = true;
        c.setup(h);
        h.updater().checkInBackground();
        ASSERT_TRUE(h.waitEnded());
        ASSERT_TRUE(h.delegate.error);
        EXPECT_EQ(h.delegate.error->domain, fw::kErrorDomain);
        EXPECT_EQ(h.delegate.error->code, c.code) << h.delegate.error->message;
        EXPECT_FALSE(h.installed());
        EXPECT_EQ(h.endpoint.count("/appcast.xml"), 1);
        // A failed check must leave the updater ready for another one.
        EXPECT_TRUE(h.updater().canCheckNow());
        EXPECT_TRUE(h.downloadsEmpty());
        EXPECT_EQ(h.quits, 0);
        EXPECT_FALSE(fs::exists(h.relaunched));
        // A background check shows no window.
        EXPECT_TRUE(h.windows.shown.empty());
        if (c.check) c.check(h);
    }
}

TEST(StandardUpdater, ABundleFolderThatCannotBeWrittenIsItsOwnCode) {
    Harness h([](UpdaterOptions& o) {
        // Fails each rename with a permission error although the folder is writable, so the test
        // does not depend on the user it runs as. The errno decides the code: EACCES gives
        // kBundleNotWritable, not kInstallationFailed.
        o.rename = [](const char*, const char*) {
            errno = EACCES;
            return -1;
        };
    });
    h.serve();
    h.delegate.installNowAtOnce = true;
    h.updater().checkInBackground();
    ASSERT_TRUE(h.waitEnded());
    ASSERT_TRUE(h.delegate.error);
    EXPECT_EQ(h.delegate.error->code, codes::kBundleNotWritable);
    EXPECT_FALSE(h.installed());
}

TEST(StandardUpdater, ATransferThatTakesTooLongFails) {
    for (bool feed : {true, false}) {
        SCOPED_TRACE(feed ? "the feed" : "the archive");
        Harness h([](UpdaterOptions& o) {
            // Both deadlines are shortened, but only the transfer under test is slow; the other is
            // answered at once.
            o.feedDeadlineMs = 300;
            o.downloadDeadlineMs = 300;
        });
        h.serve();
        Answer trickle("200 OK", feed ? test::signFeed(h.feedPart()) : h.release.archives[0].bytes);
        // Ten bytes arrive and the full length is announced, so the client keeps waiting for the
        // rest while the connection stays open for 1500 ms.
        trickle.sendOnly = 10;
        trickle.holdMs = 1500;
        h.endpoint.answer(feed ? "/appcast.xml" : h.archivePath(), trickle);
        h.delegate.installNowAtOnce = true;
        h.updater().checkInBackground();
        // The limit lies between the 300 ms deadline and the 1500 ms after which the endpoint
        // closes. A failure caused only by the close would come too late to pass.
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.delegate.ended(); }, 1200));
        ASSERT_TRUE(h.delegate.error);
        EXPECT_EQ(h.delegate.error->code, feed ? codes::kFeedUnreadable : codes::kDownloadFailed);
        EXPECT_TRUE(h.downloadsEmpty());
    }
}

TEST(StandardUpdater, TheApplicationsOwnOptions) {
    test::TempDir dir;
    fs::create_directories(dir / "velor.bundle/Resources");
    writeFileWithMode(dir / "velor.bundle/Info.json", "{\"CFBundleVersion\": \"12\"}");
    std::string key = base64Encode(test::testUpdatePublicKey());
    // Everything is derived from the executable's path: the bundle and the relauncher lie beside
    // it, and the locks are in the state folder. The executable itself does not exist here, so
    // only its path is used.
    auto o = applicationOptions(dir / "velor", dir / "state", key);
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->bundleFolder, dir / "velor.bundle");
    EXPECT_EQ(o->ownBuild, 12);
    EXPECT_EQ(o->updateKey, test::testUpdatePublicKey());
    EXPECT_EQ(o->relauncher, dir / "velor-relaunch");
    EXPECT_EQ(o->relaunchExecutable, dir / "velor");
    EXPECT_EQ(o->waitLocks, (std::vector<std::string>{dir / "state/app.lock", dir / "state/helper.lock"}));
    // A build number that does not parse gives 0 and is not an error, unlike the bad key and the
    // missing bundle in the next checks.
    writeFileWithMode(dir / "velor.bundle/Info.json", "{\"CFBundleVersion\": \"1.2\"}");
    EXPECT_EQ(applicationOptions(dir / "velor", dir / "state", key)->ownBuild, 0);
    // Valid base64, but four characters give only three bytes, too few for a key.
    EXPECT_FALSE(applicationOptions(dir / "velor", dir / "state", "AAAA"));
    // There is no other.bundle beside this path.
    EXPECT_FALSE(applicationOptions(dir / "other", dir / "state", key));
}

TEST(StandardUpdater, TheUserSaysLater) {
    Harness h;
    h.serve();
    h.controller->checkAsUser();
    // The fake keeps the callback when it is not told to answer at once, so a stored answer means
    // that the offer is on screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(h.windows.answer); }, 10000));
    EXPECT_EQ(h.windows.shown, (std::vector<std::string>{"offer 0.1.8 Исправления"}));
    // The refusal is handled within this call: the error is there without another turn of the
    // event loop, and it carries the same code as a check that found nothing.
    h.windows.answer(false);
    ASSERT_TRUE(h.delegate.error);
    EXPECT_EQ(h.delegate.error->code, codes::kNothingToInstall);
    EXPECT_EQ(h.endpoint.count(h.archivePath()), 0);
    EXPECT_TRUE(h.updater().canCheckNow());
    // A late second answer changes nothing.
    h.windows.answer(true);
    QTest::qWait(100);
    EXPECT_EQ(h.endpoint.count(h.archivePath()), 0);
}

TEST(StandardUpdater, AUserCheckThatFindsNothingSaysSo) {
    Harness h;
    // The installed build is 12 too, so the feed offers nothing newer.
    h.release.build = 12;
    h.serve();
    h.controller->checkAsUser();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_EQ(h.windows.shown, (std::vector<std::string>{"upToDate"}));
    // The window does not replace the report to the delegate; it is told of the same outcome
    // through aborted.
    EXPECT_EQ(h.delegate.error->code, codes::kNothingToInstall);
}

TEST(StandardUpdater, AUserCheckThatFailsShowsTheFailure) {
    Harness h;
    h.release.archives[0].signature = base64Encode(test::testUpdateSign("other bytes"));
    h.serve();
    // Accepting the offer is what starts the download, and the bad signature is found only after
    // it.
    h.windows.answerAtOnce = true;
    h.controller->checkAsUser();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_EQ(h.delegate.error->code, codes::kArchiveSignature);
    ASSERT_FALSE(h.windows.shown.empty());
    // Only the last entry is compared, because the offer and the progress come before it. The
    // number is written out, so a change to the constant's value would show here.
    EXPECT_EQ(h.windows.shown.back(), "failure 3002");
}

TEST(StandardUpdater, AUserCheckInstallsRelaunchesAndAsksTheApplicationToQuitAfterwards) {
    Harness h;
    h.serve();
    h.windows.answerAtOnce = true;
    // The delegate does not hold the relaunch back, so the updater goes on by itself without any
    // resume.
    h.delegate.postpone = false;
    h.controller->checkAsUser();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_EQ(h.delegate.events, (std::vector<std::string>{"feedAddress", "willDownload 13", "didDownload 13",
                                                            "willInstall 13", "postponeRelaunch 13"}));
    EXPECT_TRUE(h.installed());
    // The last progress call must report the whole archive, both as received and as total.
    EXPECT_EQ(h.windows.lastReceived, h.release.archives[0].bytes.size());
    EXPECT_EQ(h.windows.lastTotal, h.release.archives[0].bytes.size());
    // The quit comes from the event loop, not from inside the delegate's answer.
    EXPECT_EQ(h.quits, 0);
    // The quit arrives only through the event loop, so the delegate's call has returned before the
    // application starts to close.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.quits == 1; }, 5000));
    EXPECT_FALSE(h.quitInsideCall);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(h.relaunched); }, 5000));
    std::string args = readFileUpTo(h.relaunched, 4096).value_or("");
    // The relauncher gets this process as the one to wait for, then both locks in the order of the
    // options, and the program to start after the "--".
    EXPECT_NE(args.find("--parent " + std::to_string(::getpid())), std::string::npos) << args;
    EXPECT_NE(args.find("--lock " + (h.dir / "app.lock") + " --lock " + (h.dir / "helper.lock")), std::string::npos) << args;
    EXPECT_NE(args.find("-- /opt/velor/velor"), std::string::npos) << args;
    // Installed: no further check.
    EXPECT_FALSE(h.updater().canCheckNow());
    EXPECT_FALSE(h.delegate.error);
}

// A paced endpoint that keeps the connection open after the whole body: every
// byte is read on readyRead before the reply finishes, and the end then reads as -1.
TEST(StandardUpdater, AnArchiveSentInPiecesIsInstalled) {
    Harness h;
    auto entries = test::bundleEntries("13");
    std::string big(1 << 20, '\0');
    uint32_t x = 7;
    // A fixed generator, so each run makes the same bytes. The unsigned product wraps at 32 bits
    // and the top byte is used: from 7 the first state is 3429651764, whose top byte is 204. Data
    // that compressed well would shrink to a single piece.
    for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
    entries.push_back({"Resources/big", big});
    // Signed anew with the big entry and before serve, so that the feed carries the new length,
    // hash and signature.
    h.release.archives[0] = signedArchive(test::makeZip(h.dir / "made.zip", entries));
    h.serve();
    Answer kept("200 OK", h.release.archives[0].bytes);
    kept.pieceMs = 30;
    // The connection outlives the body, so the client has to recognise the end by the announced
    // length and not by the close.
    kept.holdMs = 500;
    h.endpoint.answer(h.archivePath(), kept);
    h.windows.answerAtOnce = true;
    h.delegate.postpone = false;
    h.controller->checkAsUser();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_FALSE(h.delegate.error) << (h.delegate.error ? h.delegate.error->message : "");
    EXPECT_TRUE(h.installed());
}

TEST(StandardUpdater, TheDelegateMayResumeInsideItsAnswer) {
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "install on quit" : "postponed relaunch");
        Harness h;
        h.serve();
        h.windows.answerAtOnce = true;
        // Both flags are set for both rounds, but each kind of check makes only one of the two
        // calls: the user's check postpones a relaunch, the background check installs on quit.
        h.delegate.resumeAtOnce = true;
        h.delegate.installNowAtOnce = true;
        if (background) h.updater().checkInBackground();
        else h.controller->checkAsUser();
        ASSERT_TRUE(h.waitEnded());
        EXPECT_TRUE(h.installed());
        // Run again later, the action does nothing more.
        h.delegate.action();
        // Waits for the first quit and then a little longer, so that a second one caused by the
        // repeated action would still be counted.
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.quits >= 1; }, 5000));
        QTest::qWait(50);
        EXPECT_EQ(h.quits, 1);
        EXPECT_FALSE(h.quitInsideCall);
        // Terminating now installs nothing twice.
        h.controller->applicationWillTerminate();
        EXPECT_FALSE(h.delegate.error);
    }
}

TEST(StandardUpdater, APostponedRelaunchWaitsForItsResume) {
    Harness h;
    h.serve();
    h.windows.answerAtOnce = true;
    h.delegate.postpone = true;
    h.controller->checkAsUser();
    ASSERT_TRUE(h.waitEnded());
    // The check has ended for the delegate, but nothing has been touched on disk, and no new check
    // may start while the update waits.
    EXPECT_FALSE(h.installed());
    EXPECT_FALSE(h.updater().canCheckNow());
    QTest::qWait(50);
    EXPECT_EQ(h.quits, 0);
    // Resuming installs before it returns; the quit and the relauncher's file follow later and are
    // waited for.
    h.delegate.action();
    EXPECT_TRUE(h.installed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.quits == 1; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(h.relaunched); }, 5000));
}

// An update still waiting at termination is installed in each case. The delegate's answer decides
// only whether the application is started again: a declined install on quit replaces the bundle
// without a relaunch.
TEST(StandardUpdater, AtTerminationAWaitingUpdateIsInstalled) {
    struct Case {
        const char* what;
        bool background;
        // Used as the answer to both questions; only the one that the kind of check asks has an
        // effect.
        bool answer;
        bool relaunch;
    } cases[] = {
        {"a postponed relaunch", false, true, true},
        {"install on quit, taken in charge", true, true, true},
        {"install on quit, declined", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.serve();
        h.windows.answerAtOnce = true;
        h.delegate.postpone = c.answer;
        h.delegate.installOnQuitAnswer = c.answer;
        if (c.background) h.updater().checkInBackground();
        else h.controller->checkAsUser();
        ASSERT_TRUE(h.waitEnded());
        EXPECT_FALSE(h.installed());
        h.controller->applicationWillTerminate();
        EXPECT_TRUE(h.installed());
        // Whether a relaunch was started can only be seen after giving the script time to run. The
        // row without a relaunch needs the pause most, as its file would be missing at first in
        // any case.
        QTest::qWait(300);
        EXPECT_EQ(fs::exists(h.relaunched), c.relaunch);
        // The application is already terminating, so it must not be asked to quit again.
        EXPECT_EQ(h.quits, 0);
    }
}

TEST(StandardUpdater, InformationOnlyAndBackgroundWithoutDownloadsStopAtTheFeed) {
    for (bool informationOnly : {true, false}) {
        SCOPED_TRACE(informationOnly ? "information only" : "background, automatic downloads off");
        Harness h;
        h.serve();
        // One flag gives both situations: the information check runs with automatic downloads on
        // and must still not download, while the background check runs with them off.
        h.updater().setAutomaticDownloads(informationOnly);
        EXPECT_EQ(h.updater().automaticDownloads(), informationOnly);
        if (informationOnly) h.updater().checkInformationOnly();
        else h.updater().checkInBackground();
        // ended() would see nothing here, since neither check makes a closing call to the
        // delegate. Being able to check again is the only sign that they are over.
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.updater().canCheckNow(); }, 10000));
        EXPECT_EQ(h.delegate.events, (std::vector<std::string>{"feedAddress"}));
        EXPECT_EQ(h.endpoint.count("/appcast.xml"), 1);
        EXPECT_EQ(h.endpoint.count(h.archivePath()), 0);
        EXPECT_TRUE(h.windows.shown.empty());
    }
}

TEST(StandardUpdater, ExtraHeadersAreReplacedAndLineBreaksRefused) {
    Harness h;
    // With nothing on offer the updater asks only for the feed, so there is exactly one request to
    // examine.
    h.release.decision = "current";
    h.serve();
    h.updater().setExtraHeaders({{"X-One", "1"}, {kSessionHeader, "old"}});
    // The second call replaces the whole list, so X-One from the first must be gone. Sent as it
    // stands, the value with the line break would arrive as a separate Range header. The bad
    // entries are dropped one by one, and the session header given with them is still sent.
    h.updater().setExtraHeaders({{kSessionHeader, kCapability},
                                 {"X-Smuggled", "a\r\nRange: bytes=0-"},
                                 {"Bad Name", "x"}});
    h.updater().checkInformationOnly();
    ASSERT_TRUE(h.waitEnded());
    ASSERT_EQ(h.endpoint.requests().size(), 1u);
    const Request r = h.endpoint.requests()[0];
    EXPECT_EQ(r.count("X-One"), 0);
    EXPECT_EQ(r.count("X-Smuggled"), 0);
    EXPECT_EQ(r.count("Range"), 0);
    EXPECT_EQ(r.value(kSessionHeader), kCapability);
}

TEST(StandardUpdater, NothingBeforeTheUpdaterStarts) {
    Harness h;
    h.serve();
    // Made but not started. It shares the harness's delegate, so any call it made would appear in
    // the same event list.
    auto idle = makeStandardController({}, false, &h.delegate);
    EXPECT_FALSE(idle->updater().canCheckNow());
    // Checks on a controller that was not started are ignored without an error, and the delegate
    // is not told of an abort either.
    idle->checkAsUser();
    idle->updater().checkInBackground();
    QTest::qWait(100);
    EXPECT_TRUE(h.delegate.events.empty());
    EXPECT_TRUE(h.endpoint.requests().empty());
}

// The whole text must be a decimal number with an optional sign that fits in 64 bits. Both ends of
// the range parse; one past the upper end does not wrap but is refused.
TEST(StandardUpdater, BuildNumbersAndKeys) {
    EXPECT_EQ(parseBuildNumber("1234"), 1234);
    EXPECT_EQ(parseBuildNumber("+7"), 7);
    EXPECT_EQ(parseBuildNumber("-3"), -3);
    EXPECT_EQ(parseBuildNumber("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseBuildNumber("-9223372036854775808"), INT64_MIN);
    // Spaces at either end, a lone sign and a hexadecimal prefix are all refused, and so are
    // digits from outside ASCII.
    for (const char* bad : {"", "+", "1.2", " 1", "1 ", "9223372036854775808", "0x10", "١٢"})
        EXPECT_FALSE(parseBuildNumber(bad)) << bad;
    EXPECT_EQ(decodeUpdateKey(base64Encode(test::testUpdatePublicKey())), test::testUpdatePublicKey());
    // Good base64 of 31 bytes: the decoded length is checked as well as the encoding.
    EXPECT_FALSE(decodeUpdateKey(base64Encode(std::string(31, 'k'))));
    EXPECT_FALSE(decodeUpdateKey("not base64!"));
}

}  // namespace
}  // namespace velor::app::updater
