/*
 * Carries provider calls through a private engine process that lives as long as one session.
 * Opening picks a loopback port, writes a configuration into a private folder, starts the engine
 * and waits for its port, then builds an HTTP client that dials through the engine's SOCKS entry
 * and accepts only the pinned TLS key. Calls go through that client, and a status outside 200 to
 * 299 becomes an error that carries the provider's refusal. Close takes the parts down in the
 * reverse order, and the destructor calls it too.
 */
#include "helper/account/center_session.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "helper/tunnel/child.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/engine_config.h"
#include "helper/tunnel/engine_dial.h"
#include "helper/tunnel/netenv.h"

namespace velor {

namespace {

constexpr size_t kOutputTail = 8192;
// Written into the engine's inbound and offered by the dialer, so both must use this one constant.
constexpr const char* kSocksUser = "velor";

}  // namespace

// --- refusals ---

Error centerAPIFailure(const centerAPIError& refusal) {
    // A code "limit" with status 409 reads "центр: limit (409)". The refusal is attached as well,
    // so that findCenterAPIError can give the relay its status and devices without parsing the
    // text.
    return Error("центр: " + refusal.Code + " (" + std::to_string(refusal.Status) + ")", 0,
                 std::make_shared<const centerAPIError>(refusal));
}

// The relay takes null to mean that the call failed for some reason other than a provider's
// refusal.
const centerAPIError* findCenterAPIError(const Error& e) { return errorDetail<centerAPIError>(e); }

// One mutable set for the whole process, handed out by reference. The session client copies its
// request limit when it is built, while the SOCKS limits are read again at each dial.
centerLimits& centerSessionLimits() {
    static centerLimits limits;
    return limits;
}

// --- the private engine ---

// The engine of one session: started bound to the caller's context, its output
// drained into a short tail (a pipe nobody reads would stop it), waited for by
// a task of its own. Killing is safe at any time: a process that has been
// reaped is never signalled, so a new process with the same id is never hit.
class centerEngine {
public:
    // The tasks hold a raw pointer, not the shared one: a shared pointer in a task would keep the
    // engine alive for as long as it runs, and the last release could then make a thread join
    // itself. The raw pointer stays valid because the destructor joins them all.
    static Result<std::shared_ptr<centerEngine>> start(const callContext& ctx, const std::string& path,
                                                       const std::string& config) {
        auto child = spawnEngineChild(path, config);
        if (!child) return fail(child.error());
        auto e = std::shared_ptr<centerEngine>(new centerEngine(child->pid));
        // The descriptor passes to drain, which closes it when it ends.
        int fd = child->out;
        e->drain_ = std::thread([raw = e.get(), fd] { raw->drain(fd); });
        e->waiter_ = std::thread([raw = e.get()] { raw->wait(); });
        // Cancelling the context or reaching its deadline ends the engine.
        e->onCancel_.emplace(ctx.stop, [raw = e.get()] { raw->kill(); });
        // The maximum time stands for no deadline, and then no timer thread is started.
        if (ctx.deadline != MonoTime::max()) {
            MonoTime deadline = ctx.deadline;
            e->timer_ = std::thread([raw = e.get(), deadline] {
                auto left = deadline - steadyNow();
                // A deadline already past kills immediately. Otherwise the thread sleeps until
                // then, and finish wakes it through closing_ so that its join does not last until
                // the deadline.
                if (left.count() <= 0 || sleepFor(left, raw->closing_.get_token())) raw->kill();
            });
        }
        return e;
    }

    // The kill has to come first: the waiter returns only after the process has exited, so finish
    // alone would block for as long as the engine runs.
    ~centerEngine() {
        kill();
        finish();
    }

    pid_t pid() const { return pid_; }

    // Takes the same mutex under which wait reaps and sets reaped_, so the check and the signal
    // cannot be split by a reaping.
    void kill() {
        std::lock_guard lk(mu_);
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    // Waits for the engine to have been reaped and its tasks to end.
    void finish() {
        // Destroying the callback waits for one that is running on another thread, so no
        // cancellation reaches this object afterwards. The joinable tests allow a second call,
        // which happens when Close is followed by the destructor.
        onCancel_.reset();
        closing_.request_stop();
        if (timer_.joinable()) timer_.join();
        if (waiter_.joinable()) waiter_.join();
        if (drain_.joinable()) drain_.join();
    }

    // True once the process has been reaped, which is slightly later than its exit.
    bool done() const {
        std::lock_guard lk(mu_);
        return reaped_;
    }
    // Requested once the engine has exited.
    std::stop_token exited() const { return exited_.get_token(); }

    // Returns a copy, since drain may be changing the tail on its own thread.
    std::string output() const {
        std::lock_guard lk(mu_);
        return tail_;
    }

private:
    explicit centerEngine(pid_t pid) : pid_(pid) {}

    void wait() {
        // Wait for the exit without reaping, so that a kill meanwhile still
        // reaches this process.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        {
            // The process has already exited here, so waitChild does not keep the mutex for long.
            // Reaping and setting the flag form one step for kill.
            std::lock_guard lk(mu_);
            waitChild(pid_);
            reaped_ = true;
        }
        // Outside the lock, because stop callbacks run on this very thread, and one that called
        // done or output would otherwise deadlock.
        exited_.request_stop();
    }

    // Until the end of the output, or until the engine has been reaped and
    // nothing more comes: a child the engine left behind holding the pipe
    // must not keep Close waiting.
    void drain(int fd) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The timeout makes the loop look at done four times a second when the pipe is silent;
            // a blocking read would never notice that the engine is gone while another process
            // holds the write end.
            int ready = ::poll(&p, 1, 250);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                if (done()) break;
                continue;
            }
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the output; a read error other than an interruption ends the loop
            // as well.
            if (n <= 0) break;
            std::lock_guard lk(mu_);
            tail_.append(buf, static_cast<size_t>(n));
            // With 8000 bytes held and 4096 read, the first 3904 of 12096 go and the last 8192
            // stay.
            if (tail_.size() > kOutputTail) tail_.erase(0, tail_.size() - kOutputTail);
        }
        ::close(fd);
    }

    pid_t pid_;
    // Guards reaped_ and tail_, the two fields that the tasks write and other threads read.
    mutable std::mutex mu_;
    bool reaped_ = false;
    std::string tail_;
    std::stop_source exited_;
    // Used only to wake the timer; exited_ is the signal meant for others.
    std::stop_source closing_;
    // Optional because the context is known only in start, and so that finish can drop it before
    // the threads are joined.
    std::optional<std::stop_callback<std::function<void()>>> onCancel_;
    // Destroying a thread that is still joinable ends the program, which is why finish has to run
    // before these go.
    std::thread drain_, waiter_, timer_;
};

// --- session ---

centerSession::~centerSession() { Close(); }

centerSession::centerSession(centerSession&& o) noexcept
    : client(std::move(o.client)), command(std::move(o.command)), dir(std::move(o.dir)) {
    // Moving a string does not promise to empty it. If the path stayed behind, the destructor of
    // the moved-from session would delete the folder now in use.
    o.dir.clear();
}

centerSession& centerSession::operator=(centerSession&& o) noexcept {
    if (this != &o) {
        // Ends the session held so far, or its engine and folder would be left without an owner.
        // The self test above keeps an assignment to itself from closing the session.
        Close();
        client = std::move(o.client);
        command = std::move(o.command);
        dir = std::move(o.dir);
        o.dir.clear();
    }
    return *this;
}

// Connections go first, then the engine they pass through, then the folder with its configuration.
// Each part is emptied as it goes, so a second call does nothing.
void centerSession::Close() {
    if (client) client->closeIdleConnections();
    client.reset();
    if (command) {
        command->kill();
        command->finish();
        command.reset();
    }
    if (!dir.empty()) {
        // The overload with an error code does not throw, which matters because Close runs in the
        // destructor and in a noexcept assignment.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        dir.clear();
    }
}

// A session without an engine, whether never opened or already closed, counts as done.
bool centerSession::done() const { return !command || command->done(); }
pid_t centerSession::enginePid() const { return command ? command->pid() : -1; }
std::string centerSession::engineOutput() const { return command ? command->output() : std::string(); }

// --- engine configuration ---

Result<std::string> guestEngineConfig(const Channel& channel, int port, const std::string& secret,
                                      const std::string& uplink) {
    // The tag "center" is what the routing rule below refers to, so the two must stay the same.
    auto outbound = channelOutbound(channel, "center", uplink);
    if (!outbound) return fail(outbound.error());
    using ojson = nlohmann::ordered_json;
    ojson doc = ojson::object();
    doc["log"] = {{"level", "error"}};
    doc["inbounds"] = ojson::array({ojson{{"type", "socks"},
                                          {"tag", "api"},
                                          {"listen", "127.0.0.1"},
                                          {"listen_port", port},
                                          {"users", ojson::array({{{"username", kSocksUser}, {"password", secret}}})}}});
    doc["outbounds"] = ojson::array({ojson::parse(outbound->dump()), ojson{{"type", "block"}, {"tag", "block"}}});
    doc["route"] = {{"rules", ojson::array({ojson{{"inbound", ojson::array({"api"})},
                                                   {"ip_cidr", ojson::array({"127.0.0.1/32"})},
                                                   {"port", ojson::array({kCenterAPIPort})},
                                                   {"action", "route"},
                                                   {"outbound", "center"}}})},
                    {"final", "block"}};
    return doc.dump(2) + "\n";
}

// --- SOCKS5 ---

Result<netConn> dialCenterSOCKS(const callContext& ctx, int port, const std::string& secret) {
    const auto& limits = centerSessionLimits();
    engineEntry entry;
    entry.port = port;
    // The private engine runs as this process's user: a listener of another
    // user on its port gets no secret.
    entry.engine = ownEngine();
    entry.user = kSocksUser;
    entry.password = secret;
    entry.words.noMethod = kSocksBadReply;
    entry.words.tooLong = kSocksPasswordRefused;
    entry.words.badPassword = kSocksPasswordRefused;
    // The SOCKS reply code is ignored: every refusal to connect is reported as the API being
    // unreachable.
    entry.words.refused = [](int) { return std::string(kSocksNoAPI); };
    entry.words.replyVersionChecked = true;
    entry.connectLimit = limits.socksConnect;
    entry.handshakeLimit = limits.socksHandshake;
    return dialEngineEntry(ctx, entry, {"127.0.0.1", kCenterAPIPort, true});
}

// --- pin ---

namespace {

struct pinState {
    unsigned char sha[32];
};

// Replaces OpenSSL's whole chain check: the leaf's key must be the pinned one
// and the leaf within its validity on the process clock.
int checkPin(X509_STORE_CTX* store, void* arg) {
    const auto* pin = static_cast<const pinState*>(arg);
    // A borrowed pointer that belongs to the store context and must not be freed here.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) {
        tlsSetCheckFailure(store, kCenterNoCertificate);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    unsigned char* der = nullptr;
    // Encodes the public key structure, not the whole certificate, so a reissued certificate with
    // the same key still matches the pin. With der null, OpenSSL allocates the buffer, hence the
    // free below.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
    unsigned char sha[32];
    unsigned int shaLen = 0;
    // The tests run left to right, so sha is compared only after a successful digest of full
    // length has filled it.
    bool matched = len > 0 && EVP_Digest(der, static_cast<size_t>(len), sha, &shaLen, EVP_sha256(), nullptr) == 1 &&
                   shaLen == sizeof sha && CRYPTO_memcmp(sha, pin->sha, sizeof sha) == 0;
    OPENSSL_free(der);
    time_t t = std::chrono::system_clock::to_time_t(now());
    // X509_cmp_time: -1 when the certificate's time is at or before t, 1 after, 0 on error.
    bool current = X509_cmp_time(X509_get0_notBefore(leaf), &t) == -1 && X509_cmp_time(X509_get0_notAfter(leaf), &t) == 1;
    if (!matched || !current) {
        tlsSetCheckFailure(store, kCenterCertificateRefused);
        // Returning 0 stops the handshake; the error code keeps the failure from being reported as
        // a passed check.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

}  // namespace

Result<tlsConfig> pinnedTLS(const std::string& fingerprintHex) {
    auto raw32 = fromHex(fingerprintHex);
    // SHA-256 takes 32 bytes, so the fingerprint must be 64 hex digits; the check also keeps the
    // copy below within raw32.
    if (!raw32 || raw32->size() != 32) return fail(kCenterBadFingerprint);
    // Held by a unique_ptr until the context exists, so a failure of SSL_CTX_new does not leak it.
    // Later failures release both through ctx.
    auto pin = std::make_unique<pinState>();
    std::memcpy(pin->sha, raw32->data(), 32);
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return fail(tlsErrorText());
    // The pin lives as long as the settings.
    pinState* p = pin.release();
    std::shared_ptr<SSL_CTX> ctx(raw, [p](SSL_CTX* c) {
        SSL_CTX_free(c);
        delete p;
    });
    if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1) return fail(tlsErrorText());
    // The protocol list is in wire form: one length byte of 8 and the 8 characters of "http/1.1",
    // 9 bytes in all. This function returns 0 on success, the opposite of its neighbours, hence
    // the different comparison.
    if (SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9) != 0)
        return fail(tlsErrorText());
    // One request per connection: no session is kept, so every handshake shows a certificate.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    // With peer verification on, a 0 from checkPin aborts the handshake; without it a client would
    // carry on.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, checkPin, p);
    tlsConfig c;
    c.ctx = std::move(ctx);
    c.missingCertificate = kCenterNoCertificate;
    return c;
}

// --- opening ---

Result<int> freeLoopbackPort() {
    // The port in the zeroed address is 0, which lets the kernel choose; getsockname then reads
    // the choice back. The socket is closed before returning so that the engine can bind the port
    // itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("listen tcp 127.0.0.1:0", errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(sysError("listen tcp 127.0.0.1:0", err));
    }
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
}

Result<std::string> privateFolder(const std::string& prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards. The
    // folder is open to its owner only.
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(sysError("mkdtemp", tmpl, errno));
    return tmpl;
}

Status startSessionEngine(const callContext& ctx, centerSession& s, const std::string& enginePath,
                          const std::string& configPath, int port) {
    auto engine = centerEngine::start(ctx, enginePath, configPath);
    if (!engine) return fail(engine.error());
    // Stored in the session before the wait, so that a failed wait still leaves the engine to
    // Close. The caller also tells a failed start from a failed wait by whether command is set.
    s.command = *engine;

    // The wait ends early when the caller gives up or the engine has exited.
    std::stop_source giveUp;
    std::stop_callback onCancel(ctx.stop, [&] { giveUp.request_stop(); });
    std::stop_callback onExit(s.command->exited(), [&] { giveUp.request_stop(); });
    auto limit = centerSessionLimits().enginePort;
    if (ctx.deadline != MonoTime::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - steadyNow());
        // A limit of 10 seconds with 3 left on the context gives 3; a deadline already past gives
        // 0 and never a negative wait.
        limit = std::max(std::chrono::milliseconds(0), std::min(limit, left));
    }
    Status ready = waitPort(port, limit, giveUp.get_token());
    // Asked before ready is returned, so a cancelled call is reported as such and not as a port
    // that did not open.
    if (Status st = ctx.err(); !st) return fail(st.error());
    return ready;
}

std::shared_ptr<roundTripper> privateCenterClient(int port, const std::string& secret, tlsConfig tls) {
    httpClientOptions o;
    // Port and secret are captured by value because the client outlives this function. The host is
    // checked at each dial, as dialCenterSOCKS connects to the API address whatever the request
    // names.
    o.dial = [port, secret](const callContext& ctx, const httpRequest& req) -> Result<netConn> {
        if (req.host != kCenterAPIHost) return fail(kCenterOnlyThroughNode);
        return dialCenterSOCKS(ctx, port, secret);
    };
    o.tls = std::move(tls);
    o.timeout = centerSessionLimits().request;
    o.redirectRefused = kCenterRedirectRefused;
    return std::make_shared<httpClient>(std::move(o));
}

Result<centerSession> openCenterChannelSession(const callContext& ctx, const std::string& enginePath,
                                               const bootstrap& b, const Channel& channel) {
    // Checked before a port, a folder or a process exists, so a refusal here has nothing to undo.
    if (Status st = validateCenterChannel(channel); !st) return fail(st.error());
    if (Status st = ctx.err(); !st) return fail(st.error());
    auto port = freeLoopbackPort();
    if (!port) return fail(port.error());
    auto folder = privateFolder("velor-center-");
    if (!folder) return fail(folder.error());
    // From here every way out goes through the session's Close.
    centerSession s;
    s.dir = *folder;
    // The same secret goes to both ends: into the engine's list of users and into the client's
    // dialer.
    std::string secret = loadEngineSecret(s.dir);
    if (secret.empty()) return fail("канал центра: не удалось создать пароль сессии");
    auto config = guestEngineConfig(channel, *port, secret, physicalInterface());
    if (!config) return fail(config.error());
    const std::string configPath = s.dir + "/api.json";
    if (Status st = writeEngineDocument(configPath, *config); !st) return fail(st.error());
    if (Status st = startSessionEngine(ctx, s, enginePath, configPath, *port); !st)
        return fail(s.command ? st.error() : wrap("канал центра", st.error()));

    auto tls = pinnedTLS(b.Fingerprint);
    if (!tls) return fail(tls.error());
    s.client = privateCenterClient(*port, secret, std::move(*tls));
    return s;
}

// --- calls ---

namespace {

// The refusal's {"error": string, "devices": any}; both empty when it does not decode.
centerAPIError refusalOf(int status, const std::string& body) {
    centerAPIError r;
    r.Status = status;
    auto doc = readOrderedJSON(body);
    if (!doc || !doc->is_object()) return r;
    auto code = doc->find("error");
    // A code of another type voids the whole refusal: {"error":5,"devices":[1]} gives neither
    // field, while {"error":null,"devices":[1]} still gives the devices.
    if (code != doc->end() && !code->is_string() && !code->is_null()) return r;
    if (code != doc->end() && code->is_string()) r.Code = code->get<std::string>();
    if (auto d = doc->find("devices"); d != doc->end())
        r.Devices = d->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

}  // namespace

namespace {

// The request as sent and the reply as it came, whatever its status (the body capped).
Result<httpReply> roundTripText(const callContext& ctx, centerSession& session, const std::string& method,
                                const std::string& path, const std::string& token, std::string jsonText,
                                const std::map<std::string, std::string>& headers) {
    // A target with a control byte, a space or a byte outside ASCII could end
    // the request line early or carry a second request.
    if (path.rfind("/v1/", 0) != 0 || hasLineBreak(path) || !validRequestTarget(path)) return fail(kCenterBadPath);
    if (!validHeaderValue(token)) return fail(kCenterBadHeader);
    httpRequest req;
    req.method = method;
    req.scheme = "https";
    req.host = kCenterAPIHost;
    req.target = path;
    req.body = std::move(jsonText);
    req.maxBody = kCenterReplyLimit;
    // Keyed by canonical name, so a caller's "content-type" replaces the default and does not add
    // a second line.
    std::map<std::string, std::string> all;
    all["Content-Type"] = "application/json";
    if (!token.empty()) all["Authorization"] = "Bearer " + token;
    for (const auto& [name, value] : headers) {
        // A value with CR, LF or NUL could add headers inside the pinned connection.
        if (!validHeaderName(name) || !validHeaderValue(value)) return fail(kCenterBadHeader);
        std::string key = canonicalHeaderKey(name);
        // These describe the connection and the length of the body, so a caller's value could
        // contradict the request actually sent.
        if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" || key == "Connection")
            return fail(kCenterBadHeader);
        all[key] = value;
    }
    for (auto& h : all) req.headers.emplace_back(h.first, h.second);
    if (!session.client) return fail("сессия центра закрыта");
    auto reply = session.client->roundTrip(ctx, req);
    if (!reply) return fail(reply.error());
    // A cut body is refused, since its JSON would be incomplete.
    if (reply->truncated) return fail(kCenterReplyTooLarge);
    return reply;
}

std::string jsonText(const nlohmann::ordered_json& body) {
    // Replaces invalid UTF-8 where dump would throw. A null body becomes the text "null", so a
    // call without a body still sends those four bytes.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Hands back any status, for callers that judge it themselves; centerRequest turns a refusal into
// an error.
Result<httpReply> centerRoundTrip(const callContext& ctx, centerSession& session, const std::string& method,
                                  const std::string& path, const std::string& token,
                                  const nlohmann::ordered_json& body, const std::map<std::string, std::string>& headers) {
    return roundTripText(ctx, session, method, path, token, jsonText(body), headers);
}

Result<std::string> centerRequestText(const callContext& ctx, centerSession& session, const std::string& method,
                                      const std::string& path, const std::string& token, std::string text,
                                      const std::map<std::string, std::string>& headers) {
    auto reply = roundTripText(ctx, session, method, path, token, std::move(text), headers);
    if (!reply) return fail(reply.error());
    // 299 is still a success; 300 is already a refusal.
    if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
    return fail(centerAPIFailure(refusalOf(reply->status, reply->body)));
}

Result<std::string> centerRequest(const callContext& ctx, centerSession& session, const std::string& method,
                                  const std::string& path, const std::string& token,
                                  const nlohmann::ordered_json& body, const std::map<std::string, std::string>& headers) {
    return centerRequestText(ctx, session, method, path, token, jsonText(body), headers);
}

Result<centerProfile> readCenterProfile(const callContext& ctx, centerSession& session, const bootstrap& b,
                                        const std::string& token) {
    auto body = centerRequest(ctx, session, "GET", "/v1/profile", token, nullptr);
    if (!body) return fail(body.error());
    auto profile = decodeCenterProfile(*body);
    if (!profile) return fail(profile.error());
    // The channels are built only to prove that the profile fits the list b, and are then dropped;
    // callers build them again from the returned profile.
    if (auto channels = profile->channels(b); !channels) return fail(channels.error());
    return profile;
}

}  // namespace velor
