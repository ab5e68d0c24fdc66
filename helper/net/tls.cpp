/*
 * Runs a TLS client over a netConn by driving OpenSSL in retry loops. Each call that cannot finish
 * goes to waitWanted, which waits on the connection for the direction OpenSSL asked for, and the
 * call is then repeated. handshake creates ssl_, so it must succeed before writeAll or readSome is
 * used. A certificate check can leave its own text in checkFailure_ through a slot attached to the
 * SSL object, and handshake prefers that text to OpenSSL's.
 */
#include "helper/net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/errors.h"
#include "common/pipes.h"

namespace velor {

namespace {

// Where a connection keeps the text of its own certificate check.
int checkFailureIndex() {
    // Allocated once, on first use: the setter and the getter must agree on one index for the
    // whole process.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

std::string tlsErrorText() {
    // Takes the oldest queued error and drops the rest, so that a later failure is not explained
    // by this one's leftovers.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "tls: handshake failed";
    const char* reason = ERR_reason_error_string(e);
    if (reason) return std::string("tls: ") + reason;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string("tls: ") + buf;
}

Result<std::shared_ptr<SSL_CTX>> ownContext(SSL_CTX* ctx) {
    if (!ctx) return fail(tlsErrorText());
    // From here the context is freed with its last shared owner, on early error returns too.
    return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

Result<tlsConfig> tlsConfig::systemTrust(const std::string& host) {
    auto ctx = ownContext(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(ctx.error());
    SSL_CTX_set_min_proto_version(ctx->get(), TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) return fail(tlsErrorText());
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
    tlsConfig c;
    c.ctx = *ctx;
    c.serverName = host;
    c.verifyHost = host;
    return c;
}

void tlsSetCheckFailure(X509_STORE_CTX* store, std::string text) {
    // OpenSSL links the store to the SSL whose handshake is running the check; without one there
    // is nowhere to put the text.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return;
    if (auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, checkFailureIndex()))) *slot = std::move(text);
}

tlsConn::tlsConn(netConn c) : c_(std::move(c)) {}

tlsConn::~tlsConn() {
    // Runs before the members are destroyed, so the descriptor in c_ is still open here.
    // SSL_set_fd does not pass its ownership to ssl_, and c_ keeps it.
    if (ssl_) SSL_free(ssl_);
}

Status tlsConn::handshake(const tlsConfig& config) {
    if (!config.ctx) return fail("tls: no settings");
    // TLS writes go through plain write(): a host that hangs up must give an
    // error, not a SIGPIPE that ends the process.
    ignoreBrokenPipes();
    ctx_ = config.ctx;
    ssl_ = SSL_new(ctx_.get());
    if (!ssl_) return fail(tlsErrorText());
    // The slot holds the address of a member, which stays valid because the object cannot be
    // copied or moved.
    SSL_set_ex_data(ssl_, checkFailureIndex(), &checkFailure_);
    if (!config.serverName.empty() && SSL_set_tlsext_host_name(ssl_, config.serverName.c_str()) != 1)
        return fail(tlsErrorText());
    if (!config.verifyHost.empty() && SSL_set1_host(ssl_, config.verifyHost.c_str()) != 1) return fail(tlsErrorText());
    SSL_set_fd(ssl_, c_.fd());
    for (;;) {
        int r = SSL_connect(ssl_);
        if (r == 1) {
            if (!config.missingCertificate.empty() && SSL_get0_peer_certificate(ssl_) == nullptr)
                return fail(config.missingCertificate);
            return {};
        }
        int e = SSL_get_error(ssl_, r);
        auto waited = waitWanted(e);
        if (!waited) return fail(waited.error());
        if (*waited) continue;
        // From the most specific cause to the least: the check's own text, then OpenSSL's
        // verification result, then a hang-up, then the error queue. The first two clear the queue
        // because their text does not come from it.
        if (!checkFailure_.empty()) {
            ERR_clear_error();
            return fail(checkFailure_);
        }
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) {
            ERR_clear_error();
            return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
        }
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail(kEOF);
        return fail(tlsErrorText());
    }
}

Status tlsConn::writeAll(std::string_view bytes) {
    if (Status st = c_.live("write"); !st) return st;
    while (!bytes.empty()) {
        size_t done = 0;
        int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done);
        if (r == 1) {
            // A write may take only part of the bytes. After a wait, bytes is unchanged, as
            // OpenSSL requires a retried write to repeat the same data.
            bytes.remove_prefix(done);
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        auto waited = waitWanted(e);
        if (!waited) return fail(waited.error());
        if (*waited) continue;
        return fail(tlsErrorText());
    }
    return {};
}

Result<size_t> tlsConn::readSome(char* buf, size_t n) {
    // Data TLS has buffered comes back without a wait: the deadline is looked at first.
    if (Status st = c_.live("read"); !st) return fail(st.error());
    for (;;) {
        size_t got = 0;
        int r = SSL_read_ex(ssl_, buf, n, &got);
        if (r == 1) return got;
        int e = SSL_get_error(ssl_, r);
        // The peer's close-notify: a result of 0 means the end of the stream, not an error.
        if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
        auto waited = waitWanted(e);
        if (!waited) return fail(waited.error());
        if (*waited) continue;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t(0);
        return fail(tlsErrorText());
    }
}

// An error here comes from the wait itself, such as a passed deadline; false leaves the caller to
// explain err.
Result<bool> tlsConn::waitWanted(int err) {
    Status st;
    if (err == SSL_ERROR_WANT_READ) st = c_.waitReadable();
    else if (err == SSL_ERROR_WANT_WRITE) st = c_.waitWritable();
    else return false;
    if (!st) return fail(st.error());
    return true;
}

std::string tlsConn::alpn() const {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    // p points into memory owned by ssl_, so the name is copied out. Before a handshake p stays
    // null and the result is empty.
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace velor
