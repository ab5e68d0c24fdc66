// TLS client connections over a netConn that is never blocking: every wait of
// the handshake, a write or a read goes through the connection's deadline and
// stop. The settings (versions, trust, the certificate check) come from the
// caller; the connection only runs them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/net/conn.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace velor {

// The settings of a TLS client, shared by every connection made with them.
struct tlsConfig {
    std::shared_ptr<SSL_CTX> ctx;
    std::string serverName;  // sent as SNI; empty sends none (an IP literal)
    std::string verifyHost;  // the certificate must name it; empty checks no name
    // When not empty: a handshake that ends without a server certificate fails
    // with this text.
    std::string missingCertificate;

    // The system's trust store (OpenSSL's default paths, which its own
    // SSL_CERT_FILE and SSL_CERT_DIR settings may point elsewhere), TLS 1.2 or
    // later, host as SNI and as the name the certificate must carry.
    static Result<tlsConfig> systemTrust(const std::string& host);
};

// Takes ownership of a new context (null: the library's error text).
Result<std::shared_ptr<SSL_CTX>> ownContext(SSL_CTX* ctx);

// The text of OpenSSL's last error ("tls: ..."), clearing its queue.
std::string tlsErrorText();

// For certificate checks run inside a handshake: the check's own failure text,
// which the handshake then returns instead of OpenSSL's "certificate verify
// failed".
void tlsSetCheckFailure(X509_STORE_CTX* store, std::string text);

class tlsConn : public byteStream {
public:
    explicit tlsConn(netConn c);
    ~tlsConn() override;
    tlsConn(const tlsConn&) = delete;
    tlsConn& operator=(const tlsConn&) = delete;

    // Runs the whole handshake within the connection's deadline. Nothing of the
    // caller's is written before it has succeeded.
    Status handshake(const tlsConfig& config);
    Status writeAll(std::string_view bytes) override;
    // A peer that closes without a close-notify ends the stream too; a body cut
    // short is caught by the HTTP framing.
    Result<size_t> readSome(char* buf, size_t n) override;
    netConn& conn() override { return c_; }
    // The protocol the server chose by ALPN; empty when none.
    std::string alpn() const;

private:
    // After an OpenSSL call failed with err: waits for what it wants (a read or
    // a write) and answers true, or answers false when it wants neither.
    Result<bool> waitWanted(int err);
    netConn c_;
    std::shared_ptr<SSL_CTX> ctx_;  // kept while ssl_ lives
    SSL* ssl_ = nullptr;
    std::string checkFailure_;
};

}  // namespace velor
