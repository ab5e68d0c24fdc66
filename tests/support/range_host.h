// An HTTPS test host that serves large files and honours byte ranges (206), with
// a certificate from a certificate authority made up for the test. Only a
// process told to trust that authority (SSL_CERT_FILE naming caFile()) accepts
// the host, so nothing outside the test ever does.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_st SSL;

namespace velor::test {

// A validity window in Unix seconds; both zero: from an hour ago to a day ahead
// of the real clock.
struct CertWindow {
    int64_t notBefore = 0;
    int64_t notAfter = 0;
};

// A certificate authority of the test's own, with a fresh key every time.
class TestCA {
public:
    TestCA();
    // A root valid over window (a test on a manual clock needs one valid then).
    explicit TestCA(CertWindow window);
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    // A server certificate and key, PEM, for these DNS names (IP literals become IP entries).
    struct Leaf {
        std::string certPEM;
        std::string keyPEM;
    };
    Leaf issue(const std::vector<std::string>& names) const;

    // A certificate this authority signs over a key of its own, PEM, for the
    // checks of a channel CA: a CA or not by its basic constraints, or without them.
    enum class Constraints { ca, notCA, none };
    std::string issueCertificate(CertWindow window, Constraints constraints = Constraints::ca) const;
    std::string certPEM() const;
    // Writes the authority's certificate to path (for SSL_CERT_FILE).
    void writeCert(const std::string& path) const;

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

// A TLS server context (SSL_CTX*) with a certificate of ca for names; the caller frees it.
void* newServerContext(const TestCA& ca, const std::vector<std::string>& names);
// Accepts TLS on fd with ctx (an SSL_CTX*) and reads the request up to its
// blank line; null when either fails. The caller ends it with endTLSSession.
SSL* acceptTLSRequest(void* ctx, int fd, std::string& request);
void endTLSSession(SSL* ssl);
// Writes all n bytes; false once the connection fails.
bool sslSendAll(SSL* ssl, const char* p, size_t n);

struct RangeHostOptions {
    std::vector<std::string> names = {"speed.test"};  // names the certificate carries
    std::map<std::string, int64_t> files = {{"/100mb.test", 100'000'000}};
    bool honourRange = true;      // false: answers 200 with the whole file, as a host ignoring ranges
    int64_t bytesPerSecond = 0;   // 0: as fast as the connection goes
    int port = 0;
    const char* address = "127.0.0.1";
};

class RangeHost {
public:
    RangeHost(const TestCA& ca, RangeHostOptions o = {});
    ~RangeHost();
    int port() const { return server_->port(); }
    int requests() const { return requests_.load(); }
    std::string lastRange();
    std::string lastHost();
    // The header of the last request as it came, up to its blank line.
    std::string lastRequest();
    // The byte at offset i of every file.
    static char byteAt(int64_t i) { return static_cast<char>((i * 31 + 7) & 0xff); }

private:
    void serve(int fd);
    RangeHostOptions o_;
    void* ctx_ = nullptr;  // SSL_CTX
    std::mutex mu_;
    std::string lastRange_, lastHost_, lastRequest_;
    std::atomic<int> requests_{0};
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace velor::test
