/*
 * Runs an update check from feed to installed bundle as one state machine on the Qt event loop.
 * begin fetches the feed; feedFinished verifies it and picks an item; download streams the archive
 * to a temporary folder; archiveFinished checks its length and signature; ask lets the delegate
 * choose the moment; install swaps the bundle and may start the relauncher. phase_ tells which
 * step is open, and session_ makes callbacks left from an earlier check do nothing. Failures after
 * a check has begun go through abort, which cleans up and returns to idle. The free functions at
 * the end build the options and decode the key and build numbers.
 */
#include "app/update_framework/standard_updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "app/client/app_instance.h"
#include "app/platform/bundle.h"
#include "app/update_framework/archive_install.h"
#include "app/update_framework/relaunch.h"
#include "app/update_framework/update_windows.h"
#include "common/base64.h"
#include "feed/feed.h"

namespace velor::app::updater {

namespace codes = framework::codes;
using framework::UpdateError;
using framework::UpdateItem;

namespace {

// Bounds for setExtraHeaders. A header beyond them is left out; the others still go.
constexpr size_t kMaxExtraHeaders = 32;
constexpr size_t kMaxHeaderNameBytes = 256;
constexpr size_t kMaxHeaderValueBytes = 4096;

// Accepts the token characters HTTP allows in a header name, so no space, colon or line break gets
// in.
bool headerNameOK(const std::string& n) {
    if (n.empty() || n.size() > kMaxHeaderNameBytes) return false;
    for (unsigned char c : n) {
        // strchr also finds the terminating zero of its list, so a zero byte would count as
        // allowed; the test below therefore names it separately.
        bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!tchar || c == 0) return false;
    }
    return true;
}

bool headerValueOK(const std::string& v) {
    if (v.size() > kMaxHeaderValueBytes) return false;
    for (unsigned char c : v)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

// Origins compare by scheme, host and port.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(80) == b.port(80);
}

// Controller and updater in one object. Its delegate may call back into it, start the install or
// destroy it during a call, so the code after many delegate calls checks a guard before touching
// members.
class Framework final : public framework::StandardController, public framework::Updater {
public:
    Framework(UpdaterOptions options, framework::UpdaterDelegate* delegate)
        : options_(std::move(options)), delegate_(delegate) {
        // Straight to the loopback endpoint: no proxy from the environment,
        // nothing cached, no cookies kept, no redirect followed.
        net_.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        net_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        // Replies are released in dropReply and nowhere else.
        net_.setAutoDeleteReplies(false);
        // One timer serves both transfers; phase_ at the moment it fires decides which error is
        // reported.
        deadline_.setSingleShot(true);
        QObject::connect(&deadline_, &QTimer::timeout, &context_, [this] {
            if (phase_ == Phase::feed) abort(codes::kFeedUnreadable, "feed took too long");
            else if (phase_ == Phase::download) abort(codes::kDownloadFailed, "archive took too long");
        });
    }
    ~Framework() override {
        // Expires first, so that guards held by windows, the delegate or queued calls already
        // answer false during the cleanup.
        life_.reset();
        dropReply();
        removeDownload();
    }

    // --- StandardController ---
    framework::Updater& updater() override { return *this; }
    void startUpdater() override { start(); }
    void checkAsUser() override { begin(Kind::user); }
    void applicationWillTerminate() override {
        if (phase_ == Phase::waiting) {
            // The application is already ending, so no quit is requested. It is relaunched only if
            // the delegate had taken charge of the install.
            install(/*relaunch=*/tookCharge_, /*quit=*/false);
            return;
        }
        // A check still reading is given up without a word.
        if (phase_ == Phase::feed || phase_ == Phase::download || phase_ == Phase::offer) {
            // The reply goes before the download, so no more bytes arrive for a file that is being
            // closed and deleted.
            dropReply();
            removeDownload();
            if (options_.windows) options_.windows->closeAll();
            phase_ = Phase::idle;
        }
    }

    // --- Updater ---
    void start() override { started_ = true; }
    // False before start and during every phase but idle, including installed: after a successful
    // install no further check begins.
    bool canCheckNow() const override { return started_ && phase_ == Phase::idle; }
    // Checks are started by the update controller alone; no schedule here.
    void setAutomaticChecks(bool on) override { automaticChecks_ = on; }
    void setAutomaticDownloads(bool on) override { automaticDownloads_ = on; }
    bool automaticDownloads() const override { return automaticDownloads_; }
    // Replaces the whole set. Requests already sent keep their headers; the next one takes the new
    // set.
    void setExtraHeaders(std::vector<std::pair<std::string, std::string>> headers) override {
        headers_.clear();
        for (auto& [n, v] : headers) {
            // A line break would smuggle in a header of its own.
            if (headers_.size() >= kMaxExtraHeaders || !headerNameOK(n) || !headerValueOK(v)) continue;
            headers_.emplace_back(std::move(n), std::move(v));
        }
    }
    void checkInBackground() override { begin(Kind::background); }
    void checkInformationOnly() override { begin(Kind::informationOnly); }

private:
    // Who started the check. Only a user check shows windows; informationOnly never goes on to a
    // download.
    enum class Kind { user, background, informationOnly };
    // offer waits for the user's answer, asking covers the delegate calls in ask, and waiting
    // means the archive is ready and the install is put off. offer is skipped when there are no
    // windows or the check is in the background.
    enum class Phase { idle, feed, offer, download, asking, waiting, installing, installed };

    // A guard for what runs later: the controller still lives and the session is the same.
    std::function<bool()> guard() {
        std::weak_ptr<int> life = life_;
        uint64_t session = session_;
        // The order matters: life is tested first, so session_ is not read from a destroyed
        // object.
        return [this, life, session] { return !life.expired() && session_ == session; };
    }

    QNetworkRequest request(const QUrl& url, int timeoutMs) const {
        QNetworkRequest r(url);
        // Set on each request as well as on the manager, so a redirect comes back as a plain reply
        // and fails the status check.
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        r.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        r.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        r.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        r.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        // Limits the time without any transferred bytes. A slow but steady transfer passes it and
        // is stopped by deadline_ instead.
        r.setTransferTimeout(timeoutMs);
        // The body as sent, counted byte for byte: no transparent decompression.
        r.setRawHeader("Accept-Encoding", "identity");
        for (const auto& [n, v] : headers_) r.setRawHeader(QByteArray::fromStdString(n), QByteArray::fromStdString(v));
        return r;
    }

    // Opens a session for one check. A call while another check is open, or before start, is
    // silently ignored.
    void begin(Kind kind) {
        if (!canCheckNow()) return;
        // A new number turns off the guards of the previous check.
        ++session_;
        kind_ = kind;
        item_ = {};
        feed_.clear();
        tookCharge_ = false;
        // Set before the delegate is asked for the address, so a check started from inside that
        // call is refused by canCheckNow.
        phase_ = Phase::feed;
        std::string address = delegate_->feedAddress();
        if (!guard()()) return;
        feedURL_ = QUrl(QString::fromStdString(address), QUrl::StrictMode);
        // Plain http with a host and no user name or password in the address is accepted; anything
        // else ends the check before a request is made.
        if (!feedURL_.isValid() || feedURL_.scheme() != "http" || feedURL_.host().isEmpty() ||
            !feedURL_.userInfo().isEmpty())
            return abort(codes::kFeedUnreadable, "feed address refused: " + address);
        reply_ = net_.get(request(feedURL_, options_.feedTimeoutMs));
        deadline_.start(options_.feedDeadlineMs);
        QObject::connect(reply_, &QNetworkReply::readyRead, &context_, [this] { readFeed(); });
        QObject::connect(reply_, &QNetworkReply::finished, &context_, [this] { feedFinished(); });
    }

    // Takes what has arrived. False means there is no reply or the check was aborted, and the
    // caller must stop.
    bool readFeed() {
        if (!reply_) return false;
        QByteArray piece = reply_->readAll();
        // Tested before appending, so feed_ does not grow past kMaxFeedBytes even for a moment.
        if (feed_.size() + static_cast<size_t>(piece.size()) > kMaxFeedBytes) {
            abort(codes::kFeedUnreadable, "feed larger than allowed");
            return false;
        }
        feed_.append(piece.constData(), static_cast<size_t>(piece.size()));
        return true;
    }

    // Status 200, no encoding but identity; else the reason.
    std::string replyRefused(QNetworkReply* r) const {
        if (r->error() != QNetworkReply::NoError) return r->errorString().toStdString();
        // A redirect that is not followed is no network error in Qt, so the status is tested on
        // its own.
        int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200) return "status " + std::to_string(status);
        QByteArray enc = r->rawHeader("Content-Encoding").trimmed().toLower();
        if (!enc.isEmpty() && enc != "identity") return "encoded body";
        return {};
    }

    void feedFinished() {
        // Bytes may still be buffered when the reply finishes; this last read collects them and
        // applies the size limit once more.
        if (!reply_ || !readFeed()) return;
        std::string refused = replyRefused(reply_);
        // Also stops the deadline, so the time the user takes over an offer does not count. The
        // refusal text was copied before the reply went.
        dropReply();
        if (!refused.empty()) return abort(codes::kFeedUnreadable, "feed not read: " + refused);

        // Only the part covered by the signature is decoded, so nothing outside it can influence
        // the choice of item.
        auto signedPart = verifyAppcastFeed(feed_, options_.updateKey);
        if (!signedPart) return abort(codes::kFeedSignature, signedPart.error().message);
        UpdateFeed feed;
        if (Status st = decodeUpdateFeed(*signedPart, feed); !st) return abort(codes::kFeedUnreadable, st.error().message);

        // The first item above the own build wins, so the feed's order counts: with own build 100
        // and items 99, 102, 105 it takes 102. Items whose version is not a number are passed
        // over.
        const UpdateFeedItem* newer = nullptr;
        for (const auto& it : feed.Items) {
            auto build = parseBuildNumber(it.Version);
            if (build && *build > options_.ownBuild) {
                newer = &it;
                break;
            }
        }
        if (!newer) {
            // The window is shown here because abort shows none for kNothingToInstall; the
            // delegate is still told through abort.
            if (kind_ == Kind::user && options_.windows) options_.windows->showUpToDate();
            return abort(codes::kNothingToInstall, "no newer build");
        }
        const UpdateEnclosure& e = newer->Enclosure;
        QUrl archive(QString::fromStdString(e.URL), QUrl::StrictMode);
        // The session header goes with the archive request: only to the endpoint the feed came from.
        if (e.URL.empty() || !archive.isValid() || !sameOrigin(archive, feedURL_) || !archive.userInfo().isEmpty() ||
            !e.From.empty())
            return abort(codes::kFeedUnreadable, "archive address refused: " + e.URL);
        // Zero is refused as well. The accepted length later bounds the download and must equal
        // the file's size.
        if (e.Length <= 0 || static_cast<uint64_t>(e.Length) > kMaxArchiveBytes)
            return abort(codes::kFeedUnreadable, "archive length refused: " + std::to_string(e.Length));
        item_.version = newer->Version;
        item_.shortVersion = newer->ShortVersion;
        item_.description = newer->Description;
        item_.archiveURL = e.URL;
        item_.length = static_cast<uint64_t>(e.Length);
        item_.edSignature = e.Signature;
        archiveURL_ = archive;

        switch (kind_) {
            case Kind::user:
                if (!options_.windows) return download();
                phase_ = Phase::offer;
                {
                    auto ok = guard();
                    // The answer may come much later or twice. The guard and the phase test let
                    // only the first answer of this session through.
                    options_.windows->showOffer(item_, [this, ok](bool install) {
                        if (!ok() || phase_ != Phase::offer) return;
                        if (install) download();
                        else abort(codes::kNothingToInstall, "the user chose later");
                    });
                }
                return;
            case Kind::background:
                // Without automatic downloads a background check ends like an informationOnly one.
                if (automaticDownloads_) return download();
                [[fallthrough]];
            case Kind::informationOnly:
                // Found and told nobody: the update controller reads availability from the user helper.
                phase_ = Phase::idle;
                return;
        }
    }

    // Creates a private folder and file, then streams the archive into it. Each early failure goes
    // through abort, whose removeDownload clears whatever exists by then.
    void download() {
        phase_ = Phase::download;
        std::string base = options_.downloadFolder;
        // The configured folder comes first, then a non-empty TMPDIR, then /tmp.
        if (base.empty()) {
            const char* t = std::getenv("TMPDIR");
            base = t && *t ? t : "/tmp";
        }
        std::string tmpl = base + "/" + kDownloadFolderPrefix + "XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) return abort(codes::kDownloadFailed, "download folder: " + std::string(std::strerror(errno)));
        downloadDir_ = buf.data();
        archivePath_ = downloadDir_ + "/full.zip";
        // mkdtemp made the folder for this user alone, and O_EXCL insists that the file is new.
        fd_ = ::open(archivePath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return abort(codes::kDownloadFailed, "download file: " + std::string(std::strerror(errno)));
        received_ = 0;

        framework::DownloadRequest dr{item_.archiveURL, headers_};
        // Taken before the delegate call, so a check that was ended or replaced during it is
        // noticed on the next line.
        auto ok = guard();
        delegate_->willDownload(item_, dr);
        if (!ok() || phase_ != Phase::download) return;
        if (kind_ == Kind::user && options_.windows) options_.windows->showProgress(0, item_.length);
        reply_ = net_.get(request(archiveURL_, options_.downloadTimeoutMs));
        // The archive goes to the file as it comes; never whole in memory.
        reply_->setReadBufferSize(1 << 20);
        deadline_.start(options_.downloadDeadlineMs);
        QObject::connect(reply_, &QNetworkReply::readyRead, &context_, [this] { readArchive(); });
        QObject::connect(reply_, &QNetworkReply::finished, &context_, [this] { archiveFinished(); });
    }

    // Moves what the reply has buffered into the file. Like readFeed, it returns false when the
    // caller must not go on.
    bool readArchive() {
        if (!reply_) return false;
        char buf[65536];
        for (;;) {
            qint64 n = reply_->read(buf, sizeof buf);
            // A finished reply answers -1 once its bytes are read: the end, not an error.
            if (n < 0 && reply_->isFinished()) break;
            if (n < 0) {
                abort(codes::kDownloadFailed, "archive read failed");
                return false;
            }
            if (n == 0) break;
            // Tested before writing, so the file cannot outgrow the signed length: with length 100
            // and 90 received, a piece of 11 bytes aborts and one of 10 passes.
            if (received_ + static_cast<uint64_t>(n) > item_.length) {
                abort(codes::kDownloadFailed, "archive longer than the feed says");
                return false;
            }
            const char* p = buf;
            qint64 left = n;
            // A short write leaves a remainder, which is offered again; an interrupted call is
            // simply repeated.
            while (left > 0) {
                ssize_t w = ::write(fd_, p, static_cast<size_t>(left));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    abort(codes::kDownloadFailed, "archive not written: " + std::string(std::strerror(errno)));
                    return false;
                }
                p += w;
                left -= w;
            }
            received_ += static_cast<uint64_t>(n);
        }
        if (kind_ == Kind::user && options_.windows) options_.windows->showProgress(received_, item_.length);
        return true;
    }

    void archiveFinished() {
        // Drains the last buffered bytes first; without that the length test below would see a
        // short archive.
        if (!reply_ || !readArchive()) return;
        std::string refused = replyRefused(reply_);
        dropReply();
        if (!refused.empty()) return abort(codes::kDownloadFailed, "archive not downloaded: " + refused);
        // The endpoint cuts the body short when the archive's digest does not match.
        if (received_ != item_.length)
            return abort(codes::kDownloadFailed, "archive body short: " + std::to_string(received_) + " of " +
                                                     std::to_string(item_.length) + " bytes");
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            return abort(codes::kDownloadFailed, "archive not written: " + std::string(std::strerror(errno)));
        }
        // Marks the descriptor as closed, so removeDownload does not close a number that may
        // belong to another file by then.
        fd_ = -1;
        // Runs after the file is complete and closed, and before the delegate hears of the
        // download.
        if (!archiveSignatureValid()) return abort(codes::kArchiveSignature, "archive signature not valid");

        auto ok = guard();
        delegate_->didDownload(item_);
        if (!ok() || phase_ != Phase::download) return;
        if (options_.windows && kind_ == Kind::user) options_.windows->closeAll();
        ask();
    }

    // Pure Ed25519 over the whole file, mapped: it cannot be fed in pieces.
    bool archiveSignatureValid() const {
        auto sig = base64Decode(item_.edSignature);
        // An Ed25519 signature is 64 bytes; text that does not decode or has another length counts
        // as not valid.
        if (!sig || sig->size() != 64) return false;
        int fd = ::open(archivePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st{};
        // The size must be the feed's length, which is above zero, so the mapping below is never
        // asked for zero bytes.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != item_.length) {
            ::close(fd);
            return false;
        }
        void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) return false;
        bool valid = ed25519Verify(options_.updateKey,
                                   std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)),
                                   *sig);
        ::munmap(map, static_cast<size_t>(st.st_size));
        return valid;
    }

    // The delegate may run the action before it answers.
    void ask() {
        // Set before the delegate is called, because act accepts only asking and waiting.
        phase_ = Phase::asking;
        auto ok = guard();
        // Works once: install leaves both accepted phases at once, so a second call does nothing.
        // A copy the delegate keeps past this check is stopped by the guard.
        auto act = [this, ok] {
            if (!ok() || (phase_ != Phase::asking && phase_ != Phase::waiting)) return;
            install(/*relaunch=*/true, /*quit=*/true);
        };
        if (kind_ == Kind::user) {
            delegate_->willInstall(item_);
            if (!ok() || phase_ != Phase::asking) return;
            // If the delegate ran act inside this call, the phase has moved on and the next line
            // returns, so the install is not done twice.
            bool postpone = delegate_->postponeRelaunch(item_, act);
            if (!ok() || phase_ != Phase::asking) return;
            if (!postpone) return install(true, true);
            tookCharge_ = true;
        } else {
            // True means the delegate will run act itself. Either way the archive waits, and
            // applicationWillTerminate installs it if act has not run by then.
            tookCharge_ = delegate_->installOnQuit(item_, act);
            if (!ok() || phase_ != Phase::asking) return;
        }
        phase_ = Phase::waiting;
    }

    // Runs to the end in one go on the calling thread, so at termination the swap is finished
    // before the call returns.
    void install(bool relaunch, bool quit) {
        phase_ = Phase::installing;
        InstallRequest req{archivePath_, options_.bundleFolder, item_.version, options_.rename};
        InstallOutcome out = installArchive(req);
        // The archive is of no use after either outcome, so it is removed before the result is
        // looked at.
        removeDownload();
        if (!out) {
            return abort(out.failure == InstallFailure::bundleNotWritable ? codes::kBundleNotWritable
                                                                          : codes::kInstallationFailed,
                         out.message);
        }
        phase_ = Phase::installed;
        // An empty relauncher or executable path means that no relaunch is wanted; the install
        // still counts as done.
        if (relaunch && !options_.relauncher.empty() && !options_.relaunchExecutable.empty()) {
            Relaunch r{options_.relauncher, options_.relaunchExecutable, options_.relaunchArguments,
                       options_.waitLocks};
            std::string why;
            // Started while this process still runs; the relauncher waits for it to end, so the
            // quit request has to come after this.
            if (!startRelauncher(r, why)) {
                // Installed, but nothing would start it: the application stays.
                return abort(codes::kInstallationFailed, "installed, relaunch not started: " + why);
            }
        }
        if (quit && options_.requestQuit) {
            auto ok = guard();
            // Queued, so that the delegate or window call that led here returns before the
            // application begins to quit.
            QTimer::singleShot(0, &context_, [this, ok] {
                if (ok() && options_.requestQuit) options_.requestQuit();
            });
        }
    }

    // The one way out for a failed or empty check. State is reset before anyone is told, so the
    // delegate may start a new check from aborted.
    void abort(int64_t code, std::string message) {
        dropReply();
        removeDownload();
        Kind kind = kind_;
        phase_ = Phase::idle;
        ++session_;  // what is still queued for this check does nothing
        // Finding nothing or choosing later is no failure, so no failure window is shown for it.
        if (kind == Kind::user && options_.windows && code != codes::kNothingToInstall)
            options_.windows->showFailure(code);
        // Comes last: no member is used after it, whatever the delegate does.
        delegate_->aborted(UpdateError{framework::kErrorDomain, code, std::move(message)});
    }

    void dropReply() {
        deadline_.stop();
        if (!reply_) return;
        QNetworkReply* r = reply_;
        // Cleared and disconnected before abort, which makes the reply emit finished; otherwise
        // feedFinished or archiveFinished would run for a dropped transfer.
        reply_ = nullptr;
        QObject::disconnect(r, nullptr, &context_, nullptr);
        r->abort();
        // The call may come from a signal of this very reply, so it is deleted later from the
        // event loop.
        r->deleteLater();
    }

    // May be called at any time and more than once: fd_ and downloadDir_ show whether there is
    // anything to close or delete.
    void removeDownload() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!downloadDir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(downloadDir_, ec);
        }
        downloadDir_.clear();
        archivePath_.clear();
    }

    UpdaterOptions options_;
    // Not owned; it is called without a null check and must outlive the controller.
    framework::UpdaterDelegate* delegate_;
    QObject context_;  // the receiver of the replies' signals and of the queued quit
    QNetworkAccessManager net_;
    QTimer deadline_;  // the whole transfer's limit
    QPointer<QNetworkReply> reply_;
    // Holds no information. Guards keep a weak pointer to it, and its end tells them that the
    // controller is gone.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    // Raised by begin and by abort; a guard holds the value it was made with.
    uint64_t session_ = 0;

    bool started_ = false;
    bool automaticChecks_ = false;
    bool automaticDownloads_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;

    Kind kind_ = Kind::user;
    Phase phase_ = Phase::idle;
    // Whether the delegate took over the timing of the install; applicationWillTerminate
    // relaunches only if it did.
    bool tookCharge_ = false;
    QUrl feedURL_, archiveURL_;
    std::string feed_;
    UpdateItem item_;
    std::string downloadDir_, archivePath_;
    // Open only while the archive is being written; -1 otherwise.
    int fd_ = -1;
    uint64_t received_ = 0;
};

}  // namespace

std::unique_ptr<framework::StandardController> makeStandardController(UpdaterOptions options, bool startUpdater,
                                                                      framework::UpdaterDelegate* delegate) {
    auto c = std::make_unique<Framework>(std::move(options), delegate);
    if (startUpdater) c->startUpdater();
    return c;
}

framework::ControllerFactory makeControllerFactory(UpdaterOptions options) {
    // The options are copied for each controller, so the factory can be called more than once.
    return [options = std::move(options)](bool startUpdater, framework::UpdaterDelegate* delegate) {
        return makeStandardController(options, startUpdater, delegate);
    };
}

// Reads folder and build from the bundle around the executable. It fails if the key or the bundle
// cannot be read; fields not set here keep their defaults.
Result<UpdaterOptions> applicationOptions(const std::string& executable, const std::string& stateFolder,
                                          std::string_view updateKeyBase64) {
    auto key = decodeUpdateKey(updateKeyBase64);
    if (!key) return fail("the update key of this build is not a 32-byte key");
    auto bundle = loadBundle(bundleFolderOf(executable));
    if (!bundle) return bundle.error();
    UpdaterOptions o;
    o.bundleFolder = bundle->folder;
    // A version that is not a number counts as build 0, so every item with a positive build is
    // newer.
    o.ownBuild = parseBuildNumber(bundle->version).value_or(0);
    o.updateKey = *key;
    auto slash = executable.rfind('/');
    // The relauncher is looked for beside the executable: "/opt/App/bin/app" gives
    // "/opt/App/bin/velor-relaunch".
    o.relauncher = (slash == std::string::npos ? std::string(".") : executable.substr(0, slash)) + "/velor-relaunch";
    o.relaunchExecutable = executable;
    // The application's lock and the user helper's, which would turn the new build away.
    o.waitLocks = {stateFolder + "/" + kLockFileName, stateFolder + "/helper.lock"};
    return o;
}

std::optional<std::string> decodeUpdateKey(std::string_view base64) {
    auto key = base64Decode(base64);
    if (!key || key->size() != 32) return std::nullopt;
    return key;
}

// Decimal digits with an optional sign, nothing else: "+12" gives 12, while "", "-", " 12" and
// "1.2" give no value. Numbers outside int64_t give no value either.
std::optional<int64_t> parseBuildNumber(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    uint64_t v = 0;
    // The negative side reaches one further, so the smallest int64_t can be read as well.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v = 922337203685477580 and the positive
        // limit, the digit 7 still fits and gives the largest int64_t; the digit 8 is refused.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The smallest value is returned directly, because its magnitude does not fit into int64_t and
    // could not be negated there.
    if (negative) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                                 : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

}  // namespace velor::app::updater
