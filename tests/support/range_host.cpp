/*
 * Makes throwaway certificates with OpenSSL and serves generated file content over TLS, whole or
 * by byte range. TestCA signs the leaf that newServerContext loads into a context, and RangeHost
 * hands each connection from its LoopbackServer to serve, which accepts TLS, reads one request,
 * answers and ends the session. The request strings are shared with the test through a mutex and
 * the request count through an atomic. The context must exist before the server starts and outlive
 * it.
 */
#include "tests/support/range_host.h"

#include "common/pipes.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velor::test {

namespace {

// The memory BIO owns the bytes behind data, so they are copied into the string before BIO_free.
std::string pemOf(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// No cipher and no passphrase are given, so the key is written unencrypted and can be read back
// without a prompt.
std::string pemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// The context tells OpenSSL which certificates an extension value refers to: "hash" for the
// subject key identifier is computed from cert's public key, so the key must be set before this
// call. X509_add_ext stores a copy, which is why ext is freed here; -1 appends it.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test CA: bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer, adds extensions,
// signs and frees it. Version numbers count from zero, so 2 means X.509 v3, which extensions
// require.
X509* newCert(EVP_PKEY* key, const std::string& cn, long serial, CertWindow w = {}) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Only a window with both ends zero takes the default. With one end set, the other is used
    // literally, so a zero there means the Unix epoch.
    if (w.notBefore == 0 && w.notAfter == 0) {
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    } else {
        ASN1_TIME_set(X509_getm_notBefore(c), static_cast<time_t>(w.notBefore));
        ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(w.notAfter));
    }
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return c;
}

// The 16-byte buffer fits an IPv6 address, the larger of the two forms; the parsed bytes are not
// used.
bool isIP(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Advances by the count OpenSSL reports, so a partial write continues where it stopped. With n
// zero nothing is written and the result is true.
bool sslSendAll(SSL* ssl, const char* p, size_t n) {
    while (n > 0) {
        size_t done = 0;
        if (SSL_write_ex(ssl, p, n, &done) != 1) return false;
        p += done;
        n -= done;
    }
    return true;
}

TestCA::TestCA() : TestCA(CertWindow{}) {}

// A self-signed root: the issuer is its own subject and its own key signs. Signing comes last
// because the signature covers the names, window and extensions set before it.
TestCA::TestCA(CertWindow window) {
    key_ = EVP_EC_gen("P-256");
    if (!key_) throw std::runtime_error("test CA: no key");
    cert_ = newCert(key_, "Velor Test CA", 1, window);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert_, cert_, NID_subject_key_identifier, "hash");
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("test CA: cannot sign");
}

TestCA::~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

TestCA::Leaf TestCA::issue(const std::vector<std::string>& names) const {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* c = newCert(k, names.empty() ? "test" : names.front(), 2 + static_cast<long>(std::rand() % 100000));
    X509_set_issuer_name(c, X509_get_subject_name(cert_));
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(isIP(n) ? "IP:" : "DNS:") + n;
    addExt(c, cert_, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, cert_, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExt(c, cert_, NID_subject_alt_name, san.c_str());
    X509_sign(c, key_, EVP_sha256());
    Leaf leaf{pemOf(c), pemOf(k)};
    X509_free(c);
    EVP_PKEY_free(k);
    return leaf;
}

// The new key is freed and not returned, so the result serves for checking a certificate, not for
// signing with it. For Constraints::none neither branch runs and the certificate carries no
// extensions at all.
std::string TestCA::issueCertificate(CertWindow window, Constraints constraints) const {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* c = newCert(k, "Velor Test Channel CA", 2 + static_cast<long>(std::rand() % 100000), window);
    X509_set_issuer_name(c, X509_get_subject_name(cert_));
    if (constraints == Constraints::ca) {
        addExt(c, cert_, NID_basic_constraints, "critical,CA:TRUE");
        addExt(c, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else if (constraints == Constraints::notCA) {
        addExt(c, cert_, NID_basic_constraints, "critical,CA:FALSE");
    }
    if (X509_sign(c, key_, EVP_sha256()) == 0) throw std::runtime_error("test CA: cannot sign");
    std::string pem = pemOf(c);
    X509_free(c);
    EVP_PKEY_free(k);
    return pem;
}

std::string TestCA::certPEM() const { return pemOf(cert_); }

void TestCA::writeCert(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << certPEM();
}

void* newServerContext(const TestCA& ca, const std::vector<std::string>& names) {
    TestCA::Leaf leaf = ca.issue(names);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The BIO reads leaf's memory in place, so leaf has to live until the PEM is parsed.
    BIO* cb = BIO_new_mem_buf(leaf.certPEM.data(), static_cast<int>(leaf.certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(leaf.keyPEM.data(), static_cast<int>(leaf.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        throw std::runtime_error("test host: cannot load its certificate");
    // The context holds its own references to the certificate and key, so these are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

RangeHost::RangeHost(const TestCA& ca, RangeHostOptions o) : o_(std::move(o)) {
    void* ctx = newServerContext(ca, o_.names);
    ctx_ = ctx;
    // Started last, since serve uses ctx_ and o_ as soon as a connection arrives.
    server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); }, o_.port, o_.address);
}

RangeHost::~RangeHost() {
    // The server goes first because its callback reaches ctx_ through serve. Left to member
    // destruction, it would go only after the context was freed.
    server_.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string RangeHost::lastRange() {
    std::lock_guard lk(mu_);
    return lastRange_;
}

std::string RangeHost::lastHost() {
    std::lock_guard lk(mu_);
    return lastHost_;
}

std::string RangeHost::lastRequest() {
    std::lock_guard lk(mu_);
    return lastRequest_;
}

// Reads one byte at a time so that nothing past the blank line is consumed. The loop stops at the
// blank line or at 65536 bytes, whichever comes first. On a null return the session is already
// freed, and req may hold part of a request.
SSL* acceptTLSRequest(void* ctx, int fd, std::string& req) {
    ignoreBrokenPipes();  // a client that gives up mid-body must not end the test program
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        // OpenSSL's error queue belongs to the thread; an entry left there could be taken for the
        // failure of a later TLS call.
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    char ch;
    while (req.size() < 65536 && (req.size() < 4 || req.compare(req.size() - 4, 4, "\r\n\r\n") != 0)) {
        size_t got = 0;
        if (SSL_read_ex(ssl, &ch, 1, &got) != 1) {
            endTLSSession(ssl);
            return nullptr;
        }
        req += ch;
    }
    return ssl;
}

// One SSL_shutdown call sends the close notice without waiting for the peer's. The descriptor set
// by SSL_set_fd is not closed here.
void endTLSSession(SSL* ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

void RangeHost::serve(int fd) {
    std::string req;
    SSL* ssl = acceptTLSRequest(ctx_, fd, req);
    if (!ssl) return;
    auto done = [&] { endTLSSession(ssl); };
    ++requests_;
    std::string method = req.substr(0, req.find(' '));
    // For "GET /a HTTP/1.1" p1 is 4 and the path is "/a"; a query string would stay part of it.
    size_t p1 = req.find(' ') + 1;
    std::string path = req.substr(p1, req.find(' ', p1) - p1);
    // The name must be given in lower case. The search runs on a lowered copy, but the value is
    // cut from req at the same offsets, so its case survives. The leading line break in the key
    // stops a match in the middle of another header.
    auto header = [&](const std::string& name) {
        std::string lower = req;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n" + name + ":";
        size_t at = lower.find(key);
        if (at == std::string::npos) return std::string();
        size_t start = at + key.size();
        size_t end = req.find("\r\n", start);
        std::string v = req.substr(start, end - start);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    };
    std::string range = header("range");
    {
        // Recorded before the lookup, so a request answered with 404 is seen by the test too.
        std::lock_guard lk(mu_);
        lastRange_ = range;
        lastHost_ = header("host");
        lastRequest_ = req;
    }
    auto file = o_.files.find(path);
    if (method != "GET" || file == o_.files.end()) {
        std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sslSendAll(ssl, r.data(), r.size());
        return done();
    }
    int64_t size = file->second, from = 0, to = size - 1;
    bool partial = false;
    if (o_.honourRange && range.rfind("bytes=", 0) == 0) {
        std::string spec = range.substr(6);
        size_t dash = spec.find('-');
        if (dash != std::string::npos) {
            // For a file of 1000 bytes, "bytes=100-199" sends 100 bytes, "bytes=500-" sends 500 to
            // 999, and "bytes=900-5000" is cut to 900 to 999. "bytes=2000-" starts past the end,
            // so the whole file goes out with 200.
            from = std::stoll(spec.substr(0, dash));
            if (dash + 1 < spec.size()) to = std::min<int64_t>(std::stoll(spec.substr(dash + 1)), size - 1);
            partial = from <= to;
            if (!partial) from = 0, to = size - 1;
        }
    }
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n";
    if (partial) head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!sslSendAll(ssl, head.data(), head.size())) return done();
    // Paced against real time when a rate is set: the host stands for a far
    // server, and the speed check times the transfer.
    auto start = std::chrono::steady_clock::now();
    std::string buf(16 * 1024, '\0');
    for (int64_t off = from; off <= to;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), to - off + 1));
        // The content depends on the absolute offset, so a range holds the same bytes as that
        // slice of the whole file.
        for (size_t i = 0; i < n; ++i) buf[i] = byteAt(off + static_cast<int64_t>(i));
        if (!sslSendAll(ssl, buf.data(), n)) break;
        off += static_cast<int64_t>(n);
        if (o_.bytesPerSecond > 0) {
            // The due time comes from the total sent since start, not from the last chunk, so
            // delays do not add up. At 1,000,000 bytes per second the first 16384 bytes are due
            // after 16.384 ms. The product stays within int64_t up to about 9.2 billion bytes
            // sent.
            auto due = start + std::chrono::nanoseconds((off - from) * 1'000'000'000 / o_.bytesPerSecond);
            std::this_thread::sleep_until(due);
        }
    }
    done();
}

}  // namespace velor::test
