#include "helper/tunnel/meters.h"

#include "common/pipes.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json_reader.h"
#include "helper/app.h"
#include "helper/journal.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/loop_net.h"

namespace velor {

namespace {

namespace http = boost::beast::http;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kMinute = std::chrono::seconds(60);

using byteSource = std::function<Result<size_t>(char*, size_t)>;

// An HTTP/1.1 response read from a byte source: the header first, then the body
// piece by piece (fixed length, chunked or up to the end of the stream).
class responseReader {
public:
    explicit responseReader(byteSource src) : src_(std::move(src)) {
        // No limit: the traffic stream never ends. (An empty optional would compare
        // below every length and refuse every body.)
        p_.body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    Status readHeader() {
        while (!p_.is_header_done()) {
            if (Status st = fill(); !st) return st;
            if (in_.empty() && eof_) return fail(kUnexpectedEOF);
            boost::system::error_code ec;
            size_t used = p_.put(boost::asio::buffer(in_), ec);
            in_.erase(0, used);
            if (ec == http::error::need_more) {
                needMore_ = true;
                continue;
            }
            if (ec) return fail("malformed HTTP response: " + ec.message());
        }
        return {};
    }

    int status() const { return static_cast<int>(p_.get().result_int()); }

    Result<size_t> readBody(char* buf, size_t n) {
        for (;;) {
            if (p_.is_done()) return size_t(0);
            if (Status st = fill(); !st) return fail(st.error());
            auto& body = p_.get().body();
            body.data = buf;
            body.size = n;
            boost::system::error_code ec;
            // At the end of the stream with nothing the parser can still use.
            if (eof_ && (in_.empty() || needMore_)) {
                p_.put_eof(ec);
                if (ec) return fail(kUnexpectedEOF);
                return n - body.size;
            }
            size_t used = p_.put(boost::asio::buffer(in_), ec);
            in_.erase(0, used);
            size_t produced = n - body.size;
            needMore_ = ec == http::error::need_more || (used == 0 && produced == 0);
            if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
            if (ec) return fail("malformed HTTP response: " + ec.message());
            if (produced > 0) return produced;
        }
    }

private:
    // Reads more when nothing is waiting or the parser asked for more.
    Status fill() {
        if (eof_ || (!in_.empty() && !needMore_)) return {};
        char chunk[16 * 1024];
        auto got = src_(chunk, sizeof chunk);
        if (!got) return fail(got.error());
        if (*got == 0)
            eof_ = true;
        else
            in_.append(chunk, *got);
        needMore_ = false;
        return {};
    }

    byteSource src_;
    http::response_parser<http::buffer_body> p_;
    std::string in_;
    bool eof_ = false;
    bool needMore_ = false;
};

bool engineRunning(App& app) {
    std::lock_guard lk(app.mu);
    return app.running;
}

std::string tlsErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "tls: handshake failed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string("tls: ") + buf;
}

struct sslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// TLS over a connected socket that is never blocking: every wait goes through
// the connection's deadline.
class tlsConn {
public:
    explicit tlsConn(netConn& c) : c_(c) {}

    Status handshake(const std::string& host) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_) return fail(tlsErrorText());
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        // The system's trust store (OpenSSL's default paths, which its own
        // SSL_CERT_FILE and SSL_CERT_DIR settings may point elsewhere).
        if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) return fail(tlsErrorText());
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        // TLS writes go through plain write(): a host that hangs up must give
        // an error, not a SIGPIPE that ends the process.
        ignoreBrokenPipes();
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_) return fail(tlsErrorText());
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
        if (SSL_set1_host(ssl_.get(), host.c_str()) != 1) return fail(tlsErrorText());
        SSL_set_fd(ssl_.get(), c_.fd());
        for (;;) {
            int r = SSL_connect(ssl_.get());
            if (r == 1) return {};
            int e = SSL_get_error(ssl_.get(), r);
            if (e == SSL_ERROR_WANT_READ) {
                if (Status st = c_.waitReadable(); !st) return st;
                continue;
            }
            if (e == SSL_ERROR_WANT_WRITE) {
                if (Status st = c_.waitWritable(); !st) return st;
                continue;
            }
            long v = SSL_get_verify_result(ssl_.get());
            if (v != X509_V_OK) {
                ERR_clear_error();
                return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
            }
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail(kEOF);
            return fail(tlsErrorText());
        }
    }

    Status writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            size_t done = 0;
            int r = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &done);
            if (r == 1) {
                bytes.remove_prefix(done);
                continue;
            }
            int e = SSL_get_error(ssl_.get(), r);
            if (e == SSL_ERROR_WANT_READ) {
                if (Status st = c_.waitReadable(); !st) return st;
                continue;
            }
            if (e == SSL_ERROR_WANT_WRITE) {
                if (Status st = c_.waitWritable(); !st) return st;
                continue;
            }
            return fail(tlsErrorText());
        }
        return {};
    }

    Result<size_t> read(char* buf, size_t n) {
        for (;;) {
            if (c_.deadline() != MonoTime::max() && steadyNow() >= c_.deadline())
                return fail("read tcp " + c_.peer() + ": " + kIOTimeout);
            size_t got = 0;
            int r = SSL_read_ex(ssl_.get(), buf, n, &got);
            if (r == 1) return got;
            int e = SSL_get_error(ssl_.get(), r);
            if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
            if (e == SSL_ERROR_WANT_READ) {
                if (Status st = c_.waitReadable(); !st) return fail(st.error());
                continue;
            }
            if (e == SSL_ERROR_WANT_WRITE) {
                if (Status st = c_.waitWritable(); !st) return fail(st.error());
                continue;
            }
            // A peer that closes without a TLS close-notify ends the stream too;
            // a body cut short is caught by the HTTP framing.
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t(0);
            return fail(tlsErrorText());
        }
    }

private:
    netConn& c_;
    std::unique_ptr<SSL_CTX, sslDeleter> ctx_;
    std::unique_ptr<SSL, sslDeleter> ssl_;
};

}  // namespace

// --- traffic ---

void notePeak(App& app, int64_t bps) {
    int64_t cur = app.peakBps.load();
    while (bps > cur && !app.peakBps.compare_exchange_weak(cur, bps)) {
    }
}

Status readTraffic(App& app, int port, const std::string& secret, std::stop_token stop) {
    auto conn = dialTCP("127.0.0.1", port, steadyNow() + std::chrono::seconds(10));
    if (!conn) return fail(conn.error());
    conn->setDeadline(steadyNow() + std::chrono::seconds(10));
    std::string req = "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + secret + "\r\nUser-Agent: velor\r\n\r\n";
    if (Status st = conn->writeAll(req); !st) return st;
    // The stream has no time limit of its own once it answers; the process's
    // stop ends a read that is waiting.
    std::stop_callback wake(stop, [&] { conn->shutdownBoth(); });
    responseReader rd([&](char* b, size_t n) { return conn->readSome(b, n); });
    if (Status st = rd.readHeader(); !st) return st;
    conn->setDeadline(MonoTime::max());
    if (rd.status() != 200) return fail("ядро отказало в потоке трафика: код " + std::to_string(rd.status()));

    MonoTime minuteStart = steadyNow();
    int64_t sumDown = 0, sumUp = 0, samples = 0;
    bool any = false;
    std::string line;
    std::vector<char> buf(kChunk);
    for (;;) {
        if (stop.stop_requested()) return {};
        auto got = rd.readBody(buf.data(), buf.size());
        if (!got) return stop.stop_requested() ? Status{} : Status(fail(got.error()));
        // A stream that closes before its first sample is waited on like a
        // refusal, so an engine that keeps closing it is not asked in a busy loop.
        if (*got == 0) return any ? Status{} : Status(fail("ядро закрыло поток трафика"));
        for (size_t i = 0; i < *got; ++i) {
            char ch = buf[i];
            if (ch != '\n') {
                line += ch;
                // A line past the limit ends this reading, as a scanner would.
                if (line.size() > kMaxLine) return {};
                continue;
            }
            auto parsed = readJSON(line);
            line.clear();
            if (!parsed || !parsed->is_object()) continue;
            const nlohmann::json& j = *parsed;
            auto up = j.find("up");
            auto down = j.find("down");
            if (up == j.end() || down == j.end() || !up->is_number_integer() || !down->is_number_integer()) continue;
            int64_t u = up->get<int64_t>() * 8, d = down->get<int64_t>() * 8;
            app.upBps.store(u);
            app.downBps.store(d);
            sumUp += u;
            sumDown += d;
            ++samples;
            any = true;
            MonoTime t = steadyNow();
            if (t - minuteStart > kMinute) {
                event(app.log.get(), "info", "трафик_за_минуту",
                      {{"приём_бит_с", static_cast<long long>(sumDown / samples)},
                       {"отдача_бит_с", static_cast<long long>(sumUp / samples)},
                       {"пик_бит_с", static_cast<long long>(app.peakBps.load())}});
                minuteStart = t;
                sumUp = sumDown = samples = 0;
            }
            if (d > 0) notePeak(app, d);
            if (!engineRunning(app)) return {};
        }
    }
}

void trafficLoop(App& app, std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!engineRunning(app)) {
            app.upBps.store(0);
            app.downBps.store(0);
            if (!sleepFor(std::chrono::seconds(1), stop)) return;
            continue;
        }
        int port;
        {
            std::shared_lock lk(app.cfgMu);
            port = app.cfg ? static_cast<int>(app.cfg->TrafficPort) : 0;
        }
        if (Status st = readTraffic(app, port, app.engineSecret, stop); !st) {
            // Two seconds before the next try, looking at the engine halfway so
            // that the rates drop soon after it stopped.
            if (!sleepFor(std::chrono::seconds(1), stop)) return;
            if (!engineRunning(app)) continue;
            if (!sleepFor(std::chrono::seconds(1), stop)) return;
        }
    }
}

// --- speed ---

int64_t bitsPerSecond(int64_t bytes, std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    __int128 v = static_cast<__int128>(bytes) * 8 * 1'000'000'000 / d.count();
    return static_cast<int64_t>(v);
}

Result<int64_t> measureSpeed(const bodyReader& body, const monoClock& clock) {
    std::vector<char> buf(kChunk);
    bool haveFirst = false, haveWindow = false;
    MonoTime first{}, windowStart{}, t{};
    int64_t total = 0, window = 0;
    for (;;) {
        auto got = body(buf.data(), buf.size());
        t = clock();
        if (!got) return fail(got.error());
        if (*got == 0) break;
        auto n = static_cast<int64_t>(*got);
        if (!haveFirst) {
            haveFirst = true;
            first = t;
            continue;
        }
        total += n;
        if (t - first >= std::chrono::seconds(2)) {
            if (!haveWindow) {
                haveWindow = true;
                windowStart = t;
            } else {
                window += n;
            }
        }
        if (t - first >= std::chrono::seconds(6)) break;
    }
    if (haveWindow && t - windowStart >= std::chrono::seconds(1)) return bitsPerSecond(window, t - windowStart);
    if (haveFirst && total > 0 && t > first) return bitsPerSecond(total, t - first);
    return fail("недостаточно данных для проверки");
}

const speedTarget& speedTestTarget() {
    static const speedTarget t{"cachefly.cachefly.net"};
    return t;
}

Result<int64_t> speedCheckThrough(const speedTarget& t, int port, const std::string& secret) {
    MonoTime deadline = steadyNow() + kSpeedCheckLimit;
    auto conn = dialTCP("127.0.0.1", port, deadline);
    if (!conn) return fail(conn.error());
    if (Status st = socksConnect(*conn, kEngineUser, secret, t.host, t.port); !st) return fail(st.error());
    tlsConn tls(*conn);
    if (Status st = tls.handshake(t.host); !st) return fail(st.error());
    std::string hostHeader = t.port == 443 ? t.host : t.host + ":" + std::to_string(t.port);
    std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nRange: " + t.range +
                      "\r\nUser-Agent: Mozilla/5.0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
    if (Status st = tls.writeAll(req); !st) return fail(st.error());
    responseReader rd([&](char* b, size_t n) { return tls.read(b, n); });
    if (Status st = rd.readHeader(); !st) return fail(st.error());
    if (rd.status() != 206) return fail("источник ответил " + std::to_string(rd.status()));
    return measureSpeed([&](char* b, size_t n) { return rd.readBody(b, n); }, [] { return steadyNow(); });
}

Result<int64_t> speedCheck(App& app) {
    int port;
    {
        std::shared_lock lk(app.cfgMu);
        port = app.cfg ? static_cast<int>(app.cfg->EnginePort) : 0;
    }
    return speedCheckThrough(speedTestTarget(), port, app.engineSecret);
}

}  // namespace velor
