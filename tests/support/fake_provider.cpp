/*
 * Serves the provider's HTTP API to a client under test from loopback servers, one per named node,
 * all sharing one in-memory model. Each connection carries one request: serve tells TLS from plain
 * text, exchange parses, checks and logs the request, then a scripted reply, a 400, the event
 * stream, update metadata or the model's route answers it. Tests steer the same state through the
 * public methods, so one mutex guards it and one condition variable wakes event streams, delayed
 * replies and waiting tests. Helpers ending in Locked expect that mutex to be held already.
 */
#include "tests/support/fake_provider.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

#include "common/pipes.h"
#include "common/text.h"
#include "tests/support/loopback_server.h"
#include "tests/support/patience.h"
#include "tests/support/release_maker.h"

namespace velor::test {

using json = nlohmann::json;

namespace {

// A head that reaches this size is dropped without a reply or a log entry, even if its blank line
// arrived with the last byte.
constexpr size_t kHeaderLimit = 64 * 1024;
// 2 << 20 is 2 MiB. A larger Content-Length closes the connection before the body is read.
constexpr size_t kBodyLimit = 2 << 20;
// The name the client believes it talks to. Requests must carry it in Host whichever port they
// reached, and redirectFor maps it to a node's real address.
constexpr const char* kAPIHost = "127.0.0.1:40482";

// --- keys and certificates ---

EVP_PKEY* newKey() {
    // The caller owns the key. Both keys the provider makes or loads end up in Impl, whose
    // destructor frees them.
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("fake provider: no key");
    return k;
}

EVP_PKEY* keyFromPEM(const std::string& pem) {
    // The BIO reads pem's bytes in place without copying them, so it must not outlive the string;
    // it is freed before returning, also when parsing failed.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!k) throw std::runtime_error("fake provider: bad key");
    return k;
}

// A self-signed leaf: the client checks no chain, only the key and the validity.
X509* leafFor(EVP_PKEY* key, long fromSeconds, long toSeconds) {
    // Both times are offsets in seconds from now, so a negative toSeconds yields a leaf that has
    // already expired. The caller owns the certificate.
    X509* c = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    X509_gmtime_adj(X509_getm_notBefore(c), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(c), toSeconds);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(c, key, EVP_sha256());
    return c;
}

// The context takes its own references to the certificate and the key. That lets the constructor
// use one leaf in two contexts and free it right afterwards.
SSL_CTX* serverContext(EVP_PKEY* key, X509* cert, bool tls12Only) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    if (tls12Only) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    } else {
        // A client that offers nothing newer than TLS 1.2 fails the handshake here, while the
        // tls12Only context turns away one that insists on 1.3.
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    }
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
            unsigned char* sel = nullptr;
            // ALPN names carry a length byte in front: 8, then the eight letters of http/1.1. That
            // makes the 9 bytes passed below, leaving out the literal's closing zero.
            static const unsigned char ours[] = "\x08http/1.1";
            // Without a common protocol the handshake goes on with no ALPN answer instead of
            // failing.
            if (SSL_select_next_proto(&sel, outlen, ours, 9, in, inlen) != OPENSSL_NPN_NEGOTIATED)
                return SSL_TLSEXT_ERR_NOACK;
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return ctx;
}

// Hashes the DER form of the public key alone, not the certificate. Leaves with different dates
// but the same key therefore share one fingerprint, which is what sets the expired leaf apart from
// the one with the other key.
std::string spkiFingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    int len = i2d_PUBKEY(key, &der);
    unsigned char sha[32];
    unsigned int n = 0;
    EVP_Digest(der, static_cast<size_t>(len), sha, &n, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return toHex(std::string_view(reinterpret_cast<const char*>(sha), n));
}

// --- one connection, plain or TLS ---

struct wire {
    // A null ssl means plain text on fd. The struct owns neither of them; serve frees the TLS
    // session.
    int fd = -1;
    SSL* ssl = nullptr;
    // Reads a single byte so that the head reader stops exactly behind the blank line and leaves
    // the body for readN.
    bool read(char& c) {
        if (ssl) {
            size_t got = 0;
            return SSL_read_ex(ssl, &c, 1, &got) == 1 && got == 1;
        }
        return ::recv(fd, &c, 1, 0) == 1;
    }
    // Returns true only with all n bytes in out; for n = 0 that is at once. A close, an error or a
    // receive timeout before that gives false, and out may then hold a part.
    bool readN(std::string& out, size_t n) {
        out.clear();
        char buf[16384];
        while (out.size() < n) {
            // Asks for no more than is still missing, so nothing behind the body is consumed.
            size_t want = std::min(sizeof buf, n - out.size());
            if (ssl) {
                size_t got = 0;
                if (SSL_read_ex(ssl, buf, want, &got) != 1) return false;
                out.append(buf, got);
            } else {
                ssize_t got = ::recv(fd, buf, want, 0);
                if (got <= 0) return false;
                out.append(buf, static_cast<size_t>(got));
            }
        }
        return true;
    }
    bool write(const std::string& bytes) {
        if (ssl) {
            size_t off = 0;
            while (off < bytes.size()) {
                size_t done = 0;
                if (SSL_write_ex(ssl, bytes.data() + off, bytes.size() - off, &done) != 1) return false;
                off += done;
            }
            return true;
        }
        return sendBytes(fd, bytes);
    }
};

std::string reasonOf(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// prefix-<2n random hex digits>
std::string randomToken(const char* prefix, int n) {
    // n counts random bytes and each becomes two hex digits: randomToken("lt", 16) gives "lt-" and
    // 32 digits.
    std::string raw(static_cast<size_t>(n), '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), n);
    return std::string(prefix) + "-" + toHex(raw);
}

std::string sixDigits(uint64_t seed) {
    // Repeatable, and in the range 100000 to 999999. Seed 1 gives 7919 + 12345 = 20264, hence
    // "120264". 7919 shares no factor with 900000, so two seeds give the same code only if they
    // differ by a multiple of 900000.
    std::string s = std::to_string(100000 + (seed * 7919 + 12345) % 900000);
    return s;
}

bool sameName(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Drops empty parts, so leading, doubled and trailing slashes do not count: "/v1/devices/" becomes
// "v1" and "devices".
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    for (auto& s : split(path, '/'))
        if (!s.empty()) out.push_back(s);
    return out;
}

}  // namespace

// --- replies ---

FakeReply FakeReply::json(int status, const std::string& body) {
    FakeReply r;
    r.status = status;
    r.body = body;
    return r;
}

FakeReply FakeReply::redirect(int status, const std::string& location) {
    FakeReply r;
    r.status = status;
    // The body stays valid JSON, so the status and the Location header are what set this reply
    // apart.
    r.body = "{}";
    r.headers.push_back({"Location", location});
    return r;
}

FakeReply FakeReply::sized(size_t n, int status) {
    FakeReply r;
    r.status = status;
    // The text around the padding takes 10 bytes, 8 before and 2 after it, so n must be at least
    // 10. For n = 100 the padding is 90 letters and the body exactly 100 bytes.
    r.body = "{\"pad\":\"" + std::string(n - 10, 'x') + "\"}";
    return r;
}

// answerScripted returns before writing anything for such a reply, so the client sees the
// connection close without a status line. A delay set on it is still waited out first.
FakeReply FakeReply::hangup() {
    FakeReply r;
    r.hangUp = true;
    return r;
}

// Turns each bootstrap node into a profile node with a single channel, all sharing one password.
// The node id serves as the display name too.
std::vector<FakeProfileNode> profileNodesFrom(const std::vector<TestBootstrapNode>& nodes, const std::string& password) {
    std::vector<FakeProfileNode> out;
    for (const auto& n : nodes) {
        FakeProfileNode p;
        p.nodeID = n.nodeID;
        p.name = n.nodeID;
        p.address = n.address;
        p.serverName = n.serverName;
        FakeProfileChannel c;
        c.transport = n.transport;
        c.port = static_cast<int>(n.port);
        c.serverPorts = n.serverPorts;
        c.hopInterval = n.hopInterval;
        c.obfsPassword = n.obfsPassword;
        c.password = password;
        c.geckoMin = static_cast<int>(n.geckoMin);
        c.geckoMax = static_cast<int>(n.geckoMax);
        p.channels = {c};
        out.push_back(p);
    }
    return out;
}

// Names match without regard to case and the first match wins. A missing header and an empty one
// both come back as an empty string, which contractViolation and exchange treat alike.
std::string FakeRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return {};
}

// --- the provider ---

struct FakeProvider::Impl {
    FakeProviderOptions opt;
    EVP_PKEY* pinnedKey = nullptr;
    EVP_PKEY* otherKey = nullptr;
    // Filled by the constructor before the first server starts. Each handshake then picks its
    // entry by mode.
    std::map<FakeTLS, SSL_CTX*> contexts;
    std::string fingerprint;

    // Guards the mutable state below, which the connection handlers and the test's own calls both
    // touch. It is not recursive, so code that holds it must not call a public method of the
    // provider.
    std::mutex mu;
    // Shared by waiters with different conditions: delayed replies, event streams and tests that
    // wait for requests or streams. Hence notify_all everywhere, and a predicate on each wait.
    std::condition_variable cv;
    bool stopping = false;
    FakeTLS mode = FakeTLS::pinned;

    // model
    std::vector<FakeProfileNode> profileNodes;
    std::string certificate;
    std::vector<FakePlan> plans = {{"month", "Месяц", 29900, "RUB", 30, 5, 0}, {"year", "Год", 299000, "RUB", 365, 5, 249000}};
    std::map<std::string, FakeAccount> accounts;
    struct tokenInfo {
        std::string email, deviceID;
    };
    // Keyed by the token as it follows "Bearer " in the header. Removing an entry signs that
    // device out.
    std::map<std::string, tokenInfo> tokens;
    // The letter holds the code and a link with the link token; verify takes either.
    struct challenge {
        std::string email, code, linkToken;
        bool used = false, expired = false;
    };
    std::map<std::string, challenge> challenges;
    // What codeFor and linkTokenFor look up when the test names no challenge.
    std::string lastChallenge;
    std::map<std::string, FakePairRequest> pairs;
    std::map<std::string, FakePairCode> codes;
    // the update routes
    std::optional<Release> release;
    std::string releaseFeed;  // the release's feed, signed once
    std::chrono::seconds releaseValidFor{60};
    // Served while no release is set.
    std::string rawMetadata = R"({"schema":1,"decision":"current"})";
    std::deque<json> policies;  // the last one answers again once the others are used
    // One counter for challenges, devices, pair requests and pair codes, so a number is not reused
    // across kinds: a challenge "ch-1" may be followed by the device "dev-2". The codes are
    // derived from it as well.
    uint64_t seq = 0;

    // scripting and log
    struct scripted {
        std::string method, path;
        FakeReply reply;
        // Above zero it counts down with each use and the entry goes away at zero. Zero or less
        // keeps the entry until clearScripts.
        int times;
    };
    std::vector<scripted> scripts;
    std::vector<FakeRequest> log;
    std::vector<json> batches, reports;
    std::map<std::string, int> connectionCount;

    // events
    uint64_t eventSeq = 0;
    std::vector<std::pair<std::string, std::string>> events;  // id, kind, in order
    // A stream remembers the value it opened under and ends once this one differs.
    uint64_t streamGeneration = 0;
    int openStreams = 0;

    std::map<std::string, std::unique_ptr<LoopbackServer>> servers;

    ~Impl() {
        // Contexts hold references of their own to keys and certificates, so freeing them and then
        // the keys releases each reference once. Keys that were not made yet are null, which
        // EVP_PKEY_free accepts.
        for (auto& [m, ctx] : contexts) SSL_CTX_free(ctx);
        EVP_PKEY_free(pinnedKey);
        EVP_PKEY_free(otherKey);
    }

    // --- connection ---

    void serve(const std::string& node, int fd) {
        // Thirty seconds for both directions, so a silent or stuck client cannot hold its handler
        // forever.
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        {
            // Counted before the first byte arrives, so connections that send nothing or fail the
            // handshake show up in connections too, though not in the request log.
            std::lock_guard lk(mu);
            ++connectionCount[node];
        }
        unsigned char first = 0;
        // Peeking leaves the byte in the socket, where the TLS handshake or the head reader still
        // needs it.
        if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
        wire w;
        w.fd = fd;
        // A TLS connection opens with a handshake record, whose first byte is 0x16; an HTTP
        // request begins with a printable letter.
        if (first == 0x16) {
            SSL_CTX* ctx;
            {
                std::lock_guard lk(mu);
                // The mode is read once per connection, so setTLS affects later handshakes and not
                // sessions already open. The lock covers just the lookup, because a slow handshake
                // must not hold up other connections.
                ctx = contexts.at(mode);
            }
            w.ssl = SSL_new(ctx);
            SSL_set_fd(w.ssl, fd);
            if (SSL_accept(w.ssl) != 1) {
                // OpenSSL's error queue belongs to the thread, and leftovers could be mistaken for
                // the result of a later call. A failed handshake is an expected outcome when the
                // client refuses the key or the dates.
                ERR_clear_error();
                SSL_free(w.ssl);
                return;
            }
        }
        exchange(node, w);
        if (w.ssl) {
            // Sends the closing alert without waiting for the client's, so that the client can
            // tell a finished reply from a cut connection.
            SSL_shutdown(w.ssl);
            SSL_free(w.ssl);
        }
    }

    // Handles the connection's single request. Syntax errors are noted in violation instead of
    // ending the exchange, so that the test finds them in the log; a connection that breaks off or
    // exceeds a limit leaves no entry.
    void exchange(const std::string& node, wire& w) {
        FakeRequest req;
        req.node = node;
        req.tls = w.ssl != nullptr;
        std::string head;
        char c;
        while (head.size() < kHeaderLimit) {
            if (!w.read(c)) return;
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        if (head.size() >= kHeaderLimit) return;
        auto lines = split(head.substr(0, head.size() - 4), '\n');
        for (auto& l : lines)
            if (!l.empty() && l.back() == '\r') l.pop_back();
        auto parts = split(lines.empty() ? std::string() : lines[0], ' ');
        // On a malformed line method and path stay unset, so a script can match such a request
        // through "*" alone.
        if (parts.size() != 3) {
            req.violation = "malformed request line";
        } else {
            req.method = parts[0];
            req.target = parts[1];
            // Splits at the first question mark: "/v1/plans?a=1" gives the path "/v1/plans" and
            // the query "a=1". Without one, substr takes the whole target as the path.
            auto q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
        }
        for (size_t i = 1; i < lines.size(); ++i) {
            auto colon = lines[i].find(':');
            if (colon == std::string::npos) {
                req.violation = "malformed header line";
                continue;
            }
            req.headers.emplace_back(lines[i].substr(0, colon), trimSpace(lines[i].substr(colon + 1)));
        }
        std::string length = req.header("Content-Length");
        if (!length.empty()) {
            size_t n = std::strtoul(length.c_str(), nullptr, 10);
            if (n > kBodyLimit || !w.readN(req.body, n)) return;
        }
        // The contract is checked only for a request that parsed, so the first syntax finding is
        // not replaced by one that merely follows from it.
        if (req.violation.empty()) req.violation = contractViolation(req, !length.empty());

        // The reply is copied out under the lock and sent without it, since another connection may
        // use up or clear the script meanwhile.
        std::optional<FakeReply> script;
        {
            std::lock_guard lk(mu);
            // Logged before it is answered, so waitRequests can return while the client still
            // waits for the reply.
            log.push_back(req);
            // The first matching entry in the order of the script calls wins, and just that one is
            // counted down.
            for (auto it = scripts.begin(); it != scripts.end(); ++it) {
                if (it->method != req.method && it->method != "*") continue;
                if (it->path != req.path && it->path != "*") continue;
                script = it->reply;
                // With times = 2 the first use leaves 1 and the second reaches 0 and erases the
                // entry. Erasing invalidates the iterator, so the reply is copied before and the
                // loop left right after.
                if (it->times > 0 && --it->times == 0) scripts.erase(it);
                break;
            }
        }
        cv.notify_all();
        // A script takes precedence over the contract check, so a test can shape the answer to a
        // faulty request as well; the violation stays in the log.
        if (script) {
            answerScripted(w, *script);
            return;
        }
        if (!req.violation.empty()) {
            respond(w, 400, R"({"error":"bad_request"})");
            return;
        }
        // contractViolation lets nothing but GET /v1/events through over plain text, so no further
        // look at the path is needed.
        if (!req.tls) {
            streamEvents(w);
            return;
        }
        if (req.method == "GET" && req.path == "/v1/app-updates/macos") {
            // The metadata as bytes: the same release at the same second is the same body.
            int status = 200;
            std::string body;
            {
                std::lock_guard lk(mu);
                if (!whoLocked(req)) {
                    status = 401;
                    body = R"({"error":"unauthorized"})";
                } else {
                    // A release, when set, wins over the raw metadata. Its validity is counted
                    // from the moment of this request, so metadata fetched later expires later.
                    body = release ? releaseMetadata(*release, releaseFeed, now(), releaseValidFor).dump() : rawMetadata;
                }
            }
            respond(w, status, body);
            return;
        }
        auto [status, body] = route(req);
        respond(w, status, body.dump());
    }

    // The pointer leads into tokens: it holds while mu is held and that entry is not erased. Null
    // covers a missing header, another scheme and an unknown or revoked token.
    const tokenInfo* whoLocked(const FakeRequest& req) const {
        std::string auth = req.header("Authorization");
        if (auth.rfind("Bearer ", 0) != 0) return nullptr;
        auto it = tokens.find(auth.substr(7));
        return it != tokens.end() ? &it->second : nullptr;
    }

    // Returns the first breach in words for the test to print, or an empty string. It judges form
    // alone: a request without a token passes here and gets its 401 from the route.
    std::string contractViolation(const FakeRequest& req, bool hasLength) const {
        if (req.header("Host") != kAPIHost) return "Host is \"" + req.header("Host") + "\"";
        if (!sameName(req.header("Connection"), "close")) return "no Connection: close";
        if (!req.header("Transfer-Encoding").empty()) return "a Transfer-Encoding";
        // The event stream travels unencrypted, so it must carry no token, and nothing else may
        // use plain text.
        if (!req.tls) {
            if (req.method != "GET" || req.path != "/v1/events") return "plain HTTP outside GET /v1/events";
            if (req.header("Accept") != "text/event-stream") return "the event stream without Accept: text/event-stream";
            if (!req.header("Authorization").empty()) return "a token on the plain event stream";
            return {};
        }
        if (req.header("Content-Type") != "application/json") return "Content-Type is \"" + req.header("Content-Type") + "\"";
        if (!hasLength) return "no Content-Length";
        if (!json::accept(req.body)) return "a body that is not JSON";
        // GET and DELETE requests carry a body as well, the JSON literal null, with its length.
        if ((req.method == "GET" || req.method == "DELETE") && req.body != "null") return "a " + req.method + " body other than null";
        std::string auth = req.header("Authorization");
        // "Bearer " is 7 characters long. A value of just that length has no token, and a further
        // blank means more than one word follows.
        if (!auth.empty() && (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7 || auth.find(' ', 7) != std::string::npos))
            return "a malformed Authorization";
        return {};
    }

    void respond(wire& w, int status, const std::string& body, const std::string& type = "application/json") {
        // Head and body go out in one write. A failure is ignored because the connection ends
        // after this reply either way.
        w.write("HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    // Sleeps for d unless the provider is going away.
    void pause(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        // The predicate sends the wait back to sleep when cv is notified for other reasons, such
        // as a new request. Only stopping cuts the delay short, so tearing down does not wait for
        // long delays.
        cv.wait_for(lk, d, [&] { return stopping; });
    }

    void answerScripted(wire& w, const FakeReply& r) {
        if (r.delay.count() > 0) pause(r.delay);
        if (r.hangUp) return;
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
        // An empty content type leaves the header out, so that a test can send a reply without
        // one.
        if (!r.contentType.empty()) head += "Content-Type: " + r.contentType + "\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        switch (r.framing) {
            case FakeReply::Framing::length:
                w.write(head + "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body);
                break;
            case FakeReply::Framing::close:
                // Neither a length nor chunks: the client learns where the body ends from the
                // closing connection.
                w.write(head + "Connection: close\r\n\r\n" + r.body);
                break;
            case FakeReply::Framing::chunked: {
                std::string out = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
                // Uneven chunks, so that a reader meets chunk borders everywhere.
                size_t off = 0, len = 1;
                while (off < r.body.size()) {
                    // The sizes grow 1, 4, 13, 40 and so on, and the last is cut to what remains:
                    // a 10-byte body goes out as 1, 4 and 5. Sizes are written in hex, so 13
                    // appears as "d".
                    size_t n = std::min(len, r.body.size() - off);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", n);
                    out += size + r.body.substr(off, n) + "\r\n";
                    off += n;
                    len = len * 3 + 1;
                }
                // The zero-sized chunk ends the body. For an empty body it is the only one sent.
                w.write(out + "0\r\n\r\n");
                break;
            }
        }
    }

    // --- events ---

    void streamEvents(wire& w) {
        if (!w.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
            return;
        std::unique_lock lk(mu);
        // The position and openStreams are set under one lock, so an event pushed after
        // waitEventStreams saw this stream is sure to lie beyond sent and be picked up.
        size_t sent = events.size();  // a stream sees what is pushed after it opened
        uint64_t generation = streamGeneration;
        ++openStreams;
        cv.notify_all();
        for (;;) {
            // The lock is released while waiting here and during writes; everywhere else in the
            // loop it is held, as events may grow at any other time.
            cv.wait(lk, [&] { return stopping || generation != streamGeneration || events.size() > sent; });
            if (stopping) break;
            // Checked before the events, so ending the streams wins over events not yet sent. The
            // zero chunk gives the client a proper end of body, unlike stopping, which just drops
            // the connection.
            if (generation != streamGeneration) {
                lk.unlock();
                w.write("0\r\n\r\n");
                lk.lock();
                break;
            }
            std::string chunk;
            // Gathers all events pushed since the last write into one chunk and advances sent. The
            // texts are copied, because the lock is given up before writing.
            for (; sent < events.size(); ++sent) chunk += "id: " + events[sent].first + "\nevent: " + events[sent].second + "\n\n";
            // A client that does not read could block the write until its timeout; holding mu
            // meanwhile would stall every other connection and the test.
            lk.unlock();
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            bool ok = w.write(size + chunk + "\r\n");
            lk.lock();
            // A client that went away is noticed at the next write, so openStreams can count it
            // until then.
            if (!ok) break;
        }
        --openStreams;
        cv.notify_all();
    }

    // --- the model (called with nothing locked) ---

    std::pair<int, json> route(const FakeRequest& req) {
        // Held for the whole request, so a check such as the device limit and the change that
        // follows it cannot be split by another connection.
        std::lock_guard lk(mu);
        json body = json::parse(req.body, nullptr, false);
        const tokenInfo* who = whoLocked(req);
        auto unauthorized = std::pair<int, json>{401, {{"error", "unauthorized"}}};
        auto notFound = std::pair<int, json>{404, {{"error", "not_found"}}};
        auto seg = segments(req.path);
        const std::string& m = req.method;
        // A missing field, one that is not a string and a body that is no object all read as
        // empty, so the handlers need one check for the three.
        auto str = [&](const char* key) -> std::string {
            if (!body.is_object()) return {};
            auto it = body.find(key);
            return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (seg.size() < 2 || seg[0] != "v1") return notFound;

        if (m == "GET" && req.path == "/v1/profile") {
            if (!who) return unauthorized;
            return {200, profileOf(*who)};
        }
        if (m == "GET" && req.path == "/v1/devices") {
            if (!who) return unauthorized;
            return {200, {{"devices", devicesOf(accounts[who->email], who->deviceID)}}};
        }
        if (m == "GET" && req.path == "/v1/plans") {
            if (!who) return unauthorized;
            json list = json::array();
            for (const auto& p : plans) {
                json j = {{"id", p.id},         {"name", p.name},
                          {"price_minor", p.priceMinor}, {"currency", p.currency},
                          {"period_days", p.periodDays}, {"devices_limit", p.devicesLimit}};
                if (p.renewalPriceMinor != 0) j["renewal_price_minor"] = p.renewalPriceMinor;
                list.push_back(j);
            }
            return {200, {{"plans", list}}};
        }
        if (m == "DELETE" && seg.size() == 3 && seg[1] == "devices") {
            if (!who) return unauthorized;
            auto& devs = accounts[who->email].devices;
            for (auto it = devs.begin(); it != devs.end(); ++it) {
                if (it->id != seg[2]) continue;
                devs.erase(it);
                // This can remove the caller's own token when a device revokes itself, after which
                // who dangles; nothing below reads it.
                std::erase_if(tokens, [&](const auto& t) { return t.second.deviceID == seg[2]; });
                return {200, {{"status", "revoked"}}};
            }
            return notFound;
        }
        if (m == "POST" && req.path == "/v1/auth/request") {
            std::string email = str("email");
            if (email.find('@') == std::string::npos) return {400, {{"error", "invalid_email"}}};
            std::string id = "ch-" + std::to_string(++seq);
            // The flags used and expired start out false. As the first id handed out, "ch-1" comes
            // with the code 120264.
            challenges[id] = {email, sixDigits(seq), randomToken("lt", 16)};
            lastChallenge = id;
            return {200, {{"challenge_id", id}, {"expires_in", 600}}};
        }
        if (m == "POST" && req.path == "/v1/auth/verify") {
            auto invalid = std::pair<int, json>{400, {{"error", "invalid_code"}}};
            auto it = challenges.find(str("challenge_id"));
            if (it == challenges.end()) return invalid;
            // An opened link sends its token in place of the code.
            bool byLink = body.is_object() && body.contains("link_token");
            std::string given = str(byLink ? "link_token" : "code");
            // An empty value is refused before comparing, so it cannot match a challenge that has
            // no code. A wrong code is reported as invalid even if the challenge is also expired
            // or used.
            if (given.empty() || given != (byLink ? it->second.linkToken : it->second.code)) return invalid;
            if (it->second.expired) return {400, {{"error", "code_expired"}}};
            if (it->second.used) return {400, {{"error", "code_used"}}};
            FakeAccount& acc = accountLocked(it->second.email);
            // Checked before the challenge is marked used, so the same code still works once the
            // user has removed one of the devices listed in the reply.
            if (static_cast<int>(acc.devices.size()) >= acc.devicesLimit)
                return {403, {{"error", "device_limit"}, {"devices", devicesOf(acc, "")}}};
            it->second.used = true;
            auto [token, device] = mintLocked(acc, str("name"), str("platform"));
            return {200, {{"api_token", token}, {"device_id", device}, {"email", acc.email}}};
        }
        if (seg.size() >= 3 && seg[1] == "pair" && seg[2] == "requests") return pairRoute(req, seg, body, who, str);
        if (seg.size() >= 3 && seg[1] == "pair" && seg[2] == "codes") return codeRoute(req, seg, who, str);
        if (m == "POST" && seg.size() == 4 && seg[1] == "pair" && seg[2] == "device-code") {
            if (!who) return unauthorized;
            FakePairRequest* p = nullptr;
            // Looks for a request still pending: once approved, claimed or expired, its code is
            // unknown here.
            for (auto& [id, r] : pairs)
                if (r.code == str("code") && r.state == "pending") p = &r;
            if (!p) return {400, {{"error", "invalid_code"}}};
            if (seg[3] == "inspect")
                return {200, {{"request_id", p->id}, {"status", p->state}, {"name", p->name}, {"platform", p->platform}}};
            if (seg[3] == "approve") {
                // The approval has to repeat the id that inspect returned, which ties it to the
                // request the user was shown.
                if (str("request_id") != p->id) return {400, {{"error", "invalid_code"}}};
                return approveLocked(*p, who->email);
            }
            return notFound;
        }
        if (req.path == "/v1/events" && m == "POST") {
            if (!who) return unauthorized;
            batches.push_back(body);
            // The batch is recorded whatever its shape; anything without an array of events counts
            // as 0 accepted.
            size_t n = body.is_object() && body.contains("events") && body["events"].is_array() ? body["events"].size() : 0;
            return {200, {{"accepted", n}}};
        }
        if (m == "POST" && req.path == "/v1/app-updates/report") {
            if (!who) return unauthorized;
            reports.push_back(body);
            if (policies.empty()) return {200, {{"status", "recorded"}}};
            // Copied before the pop, which would destroy the element. With policies A and B the
            // reports are answered A, B, B and so on.
            json policy = policies.front();
            if (policies.size() > 1) policies.pop_front();
            return {200, {{"policy", policy}}};
        }
        return notFound;
    }

    template <class Str>
    std::pair<int, json> pairRoute(const FakeRequest& req, const std::vector<std::string>& seg, const json&,
                                   const tokenInfo* who, const Str& str) {
        const std::string& m = req.method;
        if (m == "POST" && seg.size() == 3) {
            // A signed-in caller at its limit cannot add a device.
            if (who) {
                // Refuses early, but approveLocked checks the limit again, since the approving
                // account may be another one or may have gained devices meanwhile.
                FakeAccount& acc = accounts[who->email];
                if (static_cast<int>(acc.devices.size()) >= acc.devicesLimit)
                    return {403, {{"error", "device_limit"}, {"devices", devicesOf(acc, who->deviceID)}}};
            }
            const FakePairRequest& p = newPairRequestLocked(str("name"), str("platform"));
            return {200, {{"id", p.id}, {"secret", p.secret}, {"code", p.code}, {"qr_token", p.qrToken}, {"expires_in", 600}}};
        }
        if (seg.size() < 4) return {404, {{"error", "not_found"}}};
        auto it = pairs.find(seg[3]);
        if (it == pairs.end()) return {404, {{"error", "not_found"}}};
        FakePairRequest& p = it->second;
        if (m == "GET" && seg.size() == 4) {
            // The secret is known to whoever opened the request, so the QR token alone is not
            // enough to fetch the new device's API token.
            if (req.header("X-Pair-Secret") != p.secret) return {403, {{"error", "forbidden"}}};
            json j = {{"id", p.id}, {"state", p.state}};
            // Hands the token over once. The reply was built before the state changes, so it still
            // says "approved"; the next poll says "claimed" and carries no token.
            if (p.state == "approved" && !p.token.empty()) {
                j["api_token"] = p.token;
                p.state = "claimed";
            }
            return {200, j};
        }
        if (m != "POST" || seg.size() != 5) return {404, {{"error", "not_found"}}};
        // Placed after the GET branch, so polling still reports the expired state while claim,
        // inspect and approve are refused.
        if (p.state == "expired") return {400, {{"error", "expired"}}};
        if (seg[4] == "claim") {
            // The claiming device has no account token yet, so it proves itself with its secret;
            // inspect and approve come from the other, signed-in device.
            if (req.header("X-Pair-Secret") != p.secret) return {403, {{"error", "forbidden"}}};
            return claimLocked(p, str("code"));
        }
        if (!who) return {401, {{"error", "unauthorized"}}};
        if (str("qr_token") != p.qrToken) return {400, {{"error", "invalid_code"}}};
        if (seg[4] == "inspect") return {200, {{"id", p.id}, {"name", p.name}, {"platform", p.platform}, {"state", p.state}}};
        if (seg[4] == "approve") return approveLocked(p, who->email);
        return {404, {{"error", "not_found"}}};
    }

    // The opposite direction of pairRoute: a signed-in device opens a code, a new device claims it
    // with its pair request, and the first one then approves.
    template <class Str>
    std::pair<int, json> codeRoute(const FakeRequest& req, const std::vector<std::string>& seg, const tokenInfo* who,
                                   const Str& str) {
        if (!who) return {401, {{"error", "unauthorized"}}};
        if (req.method == "POST" && seg.size() == 3) {
            const FakePairCode& c = newPairCodeLocked(who->email);
            return {200, {{"id", c.id}, {"code", c.code}, {"expires_in", 600}}};
        }
        if (seg.size() < 4) return {404, {{"error", "not_found"}}};
        auto it = codes.find(seg[3]);
        // A code of another account gets the same answer as an unknown one, so its existence is
        // not revealed.
        if (it == codes.end() || it->second.email != who->email) return {404, {{"error", "not_found"}}};
        FakePairCode& c = it->second;
        if (req.method == "GET" && seg.size() == 4) {
            json j = {{"id", c.id}, {"status", c.status}};
            // Filled in by claimLocked. From then on the owner can see which device wants to join
            // before approving it.
            if (!c.requestID.empty()) {
                j["request_id"] = c.requestID;
                j["name"] = pairs[c.requestID].name;
                j["platform"] = pairs[c.requestID].platform;
            }
            return {200, j};
        }
        if (req.method == "POST" && seg.size() == 5 && seg[4] == "approve") return approveCodeLocked(c, str("request_id"));
        return {404, {{"error", "not_found"}}};
    }

    FakePairRequest& newPairRequestLocked(const std::string& name, const std::string& platform) {
        FakePairRequest p;
        p.id = "pr-" + std::to_string(++seq);
        p.secret = randomToken("ps", 16);
        // The factor 31 here and 17 for pair codes gives the two kinds different seeds for the
        // same number: for 1 they are 357834 and 246968.
        p.code = sixDigits(seq * 31);
        p.qrToken = randomToken("qr", 12);
        p.name = name.empty() ? "Mac" : name;
        p.platform = platform.empty() ? "macos" : platform;
        // References into a std::map stay valid when other entries are added, so callers may keep
        // this one while they hold the lock.
        return pairs[p.id] = p;
    }

    FakePairCode& newPairCodeLocked(const std::string& email) {
        FakePairCode c;
        c.id = "pc-" + std::to_string(++seq);
        c.code = sixDigits(seq * 17);
        c.email = email;
        return codes[c.id] = c;
    }

    // Links the two sides: the code remembers the request and the request the code. The request
    // itself stays pending, which approveLocked requires later.
    std::pair<int, json> claimLocked(FakePairRequest& p, const std::string& code) {
        for (auto& [id, c] : codes) {
            if (c.code != code) continue;
            if (c.status == "expired") return {400, {{"error", "code_expired"}}};
            if (c.status != "pending") return {409, {{"error", "already_used"}}};
            c.status = "claimed";
            c.requestID = p.id;
            p.codeID = c.id;
            return {200, {{"status", "claimed"}}};
        }
        return {400, {{"error", "invalid_code"}}};
    }

    std::pair<int, json> approveCodeLocked(FakePairCode& c, const std::string& requestID) {
        if (c.status == "expired") return {400, {{"error", "code_expired"}}};
        // Refuses a code nobody has claimed, and an approval that names another request than the
        // one that claimed it.
        if (c.requestID.empty() || requestID != c.requestID) return {400, {{"error", "invalid_code"}}};
        auto r = approveLocked(pairs[c.requestID], c.email);
        // After a refusal, for instance at the device limit, the code stays "claimed" and the
        // approval can be repeated.
        if (r.first == 200) c.status = "approved";
        return r;
    }

    // The common end of every pairing path. It moves a request from "pending" to "approved" and
    // creates the device and token, so a second approval gets 409 and adds nothing.
    std::pair<int, json> approveLocked(FakePairRequest& p, const std::string& email) {
        if (p.state != "pending") return {409, {{"error", "already_used"}}};
        FakeAccount& acc = accountLocked(email);
        if (static_cast<int>(acc.devices.size()) >= acc.devicesLimit)
            return {403, {{"error", "device_limit"}, {"devices", devicesOf(acc, "")}}};
        auto [token, device] = mintLocked(acc, p.name, p.platform);
        p.token = token;
        p.email = email;
        p.state = "approved";
        return {200, {{"status", "approved"}}};
    }

    // Creates the account on first mention and sets its email, which mintLocked copies into the
    // token. An account made through the map alone would have none.
    FakeAccount& accountLocked(const std::string& email) {
        auto& a = accounts[email];
        a.email = email;
        return a;
    }

    // A device named as its sign-in named it ("Mac" and "macos" when it named nothing).
    std::pair<std::string, std::string> mintLocked(FakeAccount& acc, const std::string& deviceName,
                                                   const std::string& platform = "") {
        FakeDevice d;
        d.id = "dev-" + std::to_string(++seq);
        d.name = deviceName.empty() ? "Mac" : deviceName;
        // Without a platform the default of FakeDevice stays in place.
        if (!platform.empty()) d.platform = platform;
        acc.devices.push_back(d);
        std::string token = randomToken("tok", 24);
        // Joins the token to both the account and the device, so that revoking the device finds
        // its tokens by id.
        tokens[token] = {acc.email, d.id};
        return {token, d.id};
    }

    json devicesOf(const FakeAccount& acc, const std::string& current) const {
        json list = json::array();
        for (const auto& d : acc.devices)
            list.push_back({{"id", d.id},
                            {"name", d.name},
                            {"platform", d.platform},
                            {"last_seen_at", d.lastSeenAt},
                            {"current", d.id == current}});
        return list;
    }

    // Not const, because accountLocked adds the account if it is missing.
    json profileOf(const tokenInfo& who) {
        const FakeAccount& acc = accountLocked(who.email);
        json nodes = json::array();
        for (const auto& n : profileNodes) {
            json channels = json::array();
            for (const auto& c : n.channels) {
                json j = {{"id", c.id},
                          {"type", c.type},
                          {"transport", c.transport},
                          {"port", c.port},
                          {"obfs_password", c.obfsPassword},
                          {"password", c.password},
                          {"gecko_min", c.geckoMin},
                          {"gecko_max", c.geckoMax}};
                // Left out when empty, so a client meets a missing field and not an empty one.
                if (!c.serverPorts.empty()) j["server_ports"] = c.serverPorts;
                if (!c.hopInterval.empty()) j["hop_interval"] = c.hopInterval;
                channels.push_back(j);
            }
            nodes.push_back({{"node_id", n.nodeID},
                             {"name", n.name},
                             {"address", n.address},
                             {"server_name", n.serverName},
                             {"drain", n.drain},
                             {"channels", channels}});
        }
        return {{"allow_server_selection", acc.allowServerSelection},
                {"device_id", who.deviceID},
                {"refresh_seconds", 600},
                {"certificate", certificate},
                {"subscription",
                 {{"active", acc.active},
                  {"plan_id", acc.planID},
                  {"plan_name", acc.planName},
                  {"ends_at", acc.endsAt},
                  {"devices_limit", acc.devicesLimit}}},
                {"nodes", nodes}};
    }
};

namespace {
FakeProviderOptions withNodes(std::vector<std::string> nodes) {
    FakeProviderOptions o;
    o.nodes = std::move(nodes);
    return o;
}
}  // namespace

FakeProvider::FakeProvider(std::vector<std::string> nodes) : FakeProvider(withNodes(std::move(nodes))) {}

FakeProvider::FakeProvider(FakeProviderOptions o) : impl_(std::make_unique<Impl>()) {
    ignoreBrokenPipes();
    auto& m = *impl_;
    m.opt = std::move(o);
    // A key from the options keeps the fingerprint the same from one provider to the next;
    // otherwise each has its own.
    m.pinnedKey = m.opt.keyPEM.empty() ? newKey() : keyFromPEM(m.opt.keyPEM);
    m.otherKey = newKey();
    m.fingerprint = spkiFingerprint(m.pinnedKey);
    // The first leaf has been valid for an hour and lasts 30 days; the second ran from two days
    // ago until yesterday. They share the pinned key, so just the dates can make a client refuse
    // the second.
    X509* current = leafFor(m.pinnedKey, -3600, 30 * 86400);
    X509* expired = leafFor(m.pinnedKey, -2 * 86400, -86400);
    X509* other = leafFor(m.otherKey, -3600, 30 * 86400);
    m.contexts[FakeTLS::pinned] = serverContext(m.pinnedKey, current, false);
    m.contexts[FakeTLS::expiredLeaf] = serverContext(m.pinnedKey, expired, false);
    m.contexts[FakeTLS::otherKey] = serverContext(m.otherKey, other, false);
    m.contexts[FakeTLS::tls12Only] = serverContext(m.pinnedKey, current, true);
    X509_free(current);
    X509_free(expired);
    X509_free(other);
    for (const auto& node : m.opt.nodes) {
        // Started last, since a connection may arrive at once and needs the keys and contexts. The
        // node name is captured by value, as each handler outlives the loop.
        auto server = std::make_unique<LoopbackServer>([this, node](int fd) { impl_->serve(node, fd); }, 0, m.opt.address);
        if (!server->ok()) throw std::runtime_error("fake provider: cannot listen for " + node);
        m.servers[node] = std::move(server);
    }
}

FakeProvider::~FakeProvider() {
    {
        // Set under the lock, so a waiter that has just checked its condition cannot miss the
        // notification and sleep on.
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // Streams and delayed replies have been woken by now. The servers go while the mutex, the
    // contexts and the model that their handlers use still exist.
    impl_->servers.clear();
}

// An unknown node name throws std::out_of_range.
int FakeProvider::port(const std::string& node) const { return impl_->servers.at(node)->port(); }

std::string FakeProvider::redirectFor(const std::string& node, const std::string& address) const {
    return std::string(kAPIHost) + "=" + (address.empty() ? impl_->opt.address : address) + ":" + std::to_string(port(node));
}

std::string FakeProvider::fingerprint() const { return impl_->fingerprint; }

void FakeProvider::setTLS(FakeTLS mode) {
    std::lock_guard lk(impl_->mu);
    impl_->mode = mode;
}

void FakeProvider::setProfile(std::vector<FakeProfileNode> nodes, std::string certificate) {
    std::lock_guard lk(impl_->mu);
    impl_->profileNodes = std::move(nodes);
    impl_->certificate = std::move(certificate);
}

void FakeProvider::setPlans(std::vector<FakePlan> plans) {
    std::lock_guard lk(impl_->mu);
    impl_->plans = std::move(plans);
}

std::string FakeProvider::signIn(const std::string& email, const std::string& deviceName) {
    std::lock_guard lk(impl_->mu);
    // Skips the challenge and the device limit, so a test can also fill an account beyond its
    // limit.
    return impl_->mintLocked(impl_->accountLocked(email), deviceName).first;
}

void FakeProvider::modifyAccount(const std::string& email, const std::function<void(FakeAccount&)>& change) {
    std::lock_guard lk(impl_->mu);
    // Runs with the lock held, so the change must not call the provider, or it would wait for
    // itself.
    change(impl_->accountLocked(email));
}

FakeAccount FakeProvider::account(const std::string& email) {
    std::lock_guard lk(impl_->mu);
    return impl_->accountLocked(email);
}

std::string FakeProvider::codeFor(const std::string& challengeID) {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->challenges.find(challengeID.empty() ? impl_->lastChallenge : challengeID);
    return it == impl_->challenges.end() ? std::string() : it->second.code;
}

std::string FakeProvider::linkTokenFor(const std::string& challengeID) {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->challenges.find(challengeID.empty() ? impl_->lastChallenge : challengeID);
    return it == impl_->challenges.end() ? std::string() : it->second.linkToken;
}

void FakeProvider::expireChallenge(const std::string& challengeID) {
    std::lock_guard lk(impl_->mu);
    impl_->challenges[challengeID].expired = true;
}

std::vector<FakePairRequest> FakeProvider::pairRequests() {
    std::lock_guard lk(impl_->mu);
    std::vector<FakePairRequest> out;
    for (const auto& [id, p] : impl_->pairs) out.push_back(p);
    return out;
}

std::vector<FakePairCode> FakeProvider::pairCodes() {
    std::lock_guard lk(impl_->mu);
    std::vector<FakePairCode> out;
    for (const auto& [id, c] : impl_->codes) out.push_back(c);
    return out;
}

FakePairRequest FakeProvider::openPairRequest(const std::string& name, const std::string& platform) {
    std::lock_guard lk(impl_->mu);
    return impl_->newPairRequestLocked(name, platform);
}

int FakeProvider::approvePairRequest(const std::string& id, const std::string& email) {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->pairs.find(id);
    if (it == impl_->pairs.end()) return 404;
    // Returns just the status the HTTP route would give, without the body.
    return impl_->approveLocked(it->second, email).first;
}

FakePairCode FakeProvider::openPairCode(const std::string& email) {
    std::lock_guard lk(impl_->mu);
    impl_->accountLocked(email);
    return impl_->newPairCodeLocked(email);
}

int FakeProvider::claimPairCode(const std::string& requestID, const std::string& code) {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->pairs.find(requestID);
    if (it == impl_->pairs.end()) return 404;
    // claimLocked looks at the code's status and not at the request's, so the expiry check of the
    // HTTP route is repeated here.
    if (it->second.state == "expired") return 400;
    return impl_->claimLocked(it->second, code).first;
}

int FakeProvider::approvePairCode(const std::string& codeID) {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->codes.find(codeID);
    if (it == impl_->codes.end()) return 404;
    // Passes the code's own request id, so the comparison holds for a claimed code; an unclaimed
    // one still gives 400.
    return impl_->approveCodeLocked(it->second, it->second.requestID).first;
}

void FakeProvider::expirePairRequest(const std::string& id) {
    std::lock_guard lk(impl_->mu);
    // The HTTP claim and approve routes answer this state with 400, whereas approvePairRequest
    // goes straight to approveLocked and returns 409.
    impl_->pairs[id].state = "expired";
}

std::vector<std::string> FakeProvider::liveTokens() {
    std::lock_guard lk(impl_->mu);
    std::vector<std::string> out;
    for (const auto& [t, who] : impl_->tokens) out.push_back(t);
    return out;
}

void FakeProvider::setRelease(const Release& r, std::chrono::seconds validFor) {
    // Signed before taking the lock, so running requests are not held up. The three fields then
    // change together and no reply mixes two releases.
    std::string feed = signedReleaseFeed(r);
    std::lock_guard lk(impl_->mu);
    impl_->release = r;
    impl_->releaseFeed = std::move(feed);
    impl_->releaseValidFor = validFor;
}

void FakeProvider::setUpdateMetadata(std::string raw) {
    std::lock_guard lk(impl_->mu);
    // A release would take precedence over the raw text, so it has to go.
    impl_->release.reset();
    impl_->rawMetadata = std::move(raw);
}

void FakeProvider::scriptPolicies(std::vector<nlohmann::json> policies) {
    std::lock_guard lk(impl_->mu);
    impl_->policies.assign(policies.begin(), policies.end());
}

void FakeProvider::script(const std::string& method, const std::string& path, FakeReply reply, int times) {
    std::lock_guard lk(impl_->mu);
    impl_->scripts.push_back({method, path, std::move(reply), times});
}

void FakeProvider::clearScripts() {
    std::lock_guard lk(impl_->mu);
    impl_->scripts.clear();
}

std::string FakeProvider::pushEvent(const std::string& kind) {
    std::string id;
    {
        std::lock_guard lk(impl_->mu);
        // Numbered and appended under one lock, so ids rise in the order in which streams send
        // them.
        id = std::to_string(++impl_->eventSeq);
        impl_->events.emplace_back(id, kind);
    }
    impl_->cv.notify_all();
    return id;
}

void FakeProvider::endEventStreams() {
    {
        std::lock_guard lk(impl_->mu);
        // Ends the streams open now. One that opens later starts with the new number and stays.
        ++impl_->streamGeneration;
    }
    impl_->cv.notify_all();
}

int FakeProvider::openEventStreams() {
    std::lock_guard lk(impl_->mu);
    return impl_->openStreams;
}

bool FakeProvider::waitEventStreams(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    // Counts the streams open at the moment, not those opened since the call; false means the time
    // ran out.
    return impl_->cv.wait_for(lk, patient(limit), [&] { return impl_->openStreams >= n; });
}

std::vector<FakeRequest> FakeProvider::requests() {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

std::vector<FakeRequest> FakeProvider::requestsTo(const std::string& path) {
    std::lock_guard lk(impl_->mu);
    std::vector<FakeRequest> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::vector<std::string> FakeProvider::violations() {
    std::lock_guard lk(impl_->mu);
    std::vector<std::string> out;
    for (const auto& r : impl_->log)
        if (!r.violation.empty()) out.push_back(r.method + " " + r.target + ": " + r.violation);
    return out;
}

std::vector<nlohmann::json> FakeProvider::diagnosticBatches() {
    std::lock_guard lk(impl_->mu);
    return impl_->batches;
}

std::vector<nlohmann::json> FakeProvider::updateReports() {
    std::lock_guard lk(impl_->mu);
    return impl_->reports;
}

int FakeProvider::connections(const std::string& node) {
    std::lock_guard lk(impl_->mu);
    // Gives 0 for a node nobody has connected to. The lookup inserts that zero, so the method
    // cannot be const.
    return impl_->connectionCount[node];
}

void FakeProvider::clearLog() {
    std::lock_guard lk(impl_->mu);
    // Empties the request log and with it the violations; diagnostic batches, update reports and
    // connection counts remain.
    impl_->log.clear();
}

bool FakeProvider::waitRequests(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    // n counts all requests since the log was last cleared, so a test that waits for new ones must
    // clear it first or add what is already there.
    return impl_->cv.wait_for(lk, patient(limit), [&] { return impl_->log.size() >= n; });
}

}  // namespace velor::test
