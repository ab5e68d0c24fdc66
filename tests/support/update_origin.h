// The update distribution server of the tests: HTTPS with a certificate of a
// test authority for the test build's origin host, serving archives at
// /app/macos/<sha256>/<file name>. On request it redirects, answers chunked or
// gzip, declares a wrong length, sends wrong bytes or runs slowly; it logs
// every request's header lines.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"

namespace velor::test {

// The host of the test build's origin (https://updates.test.velor.example).
inline constexpr const char* kTestOriginHost = "updates.test.velor.example";

struct UpdateOriginOptions {
    std::vector<std::string> names = {kTestOriginHost};
    int port = 0;
    const char* address = "127.0.0.1";
};

// How the origin answers.
enum class OriginMode { normal, redirect, chunked, gzip, wrongLength, wrongBytes, notFound };

class UpdateOrigin {
public:
    UpdateOrigin(const TestCA& ca, UpdateOriginOptions o = {});
    ~UpdateOrigin();
    int port() const { return server_->port(); }

    // Serves bytes at path (such as ReleaseArchive::cdnPath()).
    void put(const std::string& path, std::string bytes);
    void setMode(OriginMode m) { mode_.store(m); }
    // Bytes per second of real time; 0: as fast as the connection goes.
    void setRate(int64_t bytesPerSecond) { rate_.store(bytesPerSecond); }

    struct Logged {
        std::string peer;                                          // the client's address
        std::string requestLine;                                   // "GET /app/macos/... HTTP/1.1"
        std::vector<std::pair<std::string, std::string>> headers;  // as sent
        std::string header(const std::string& name) const;         // first value, any case; "" when absent
    };
    std::vector<Logged> log();
    // Connections that ended before the whole body was sent.
    int cut() const { return cut_.load(); }

private:
    void serve(int fd);
    void* ctx_ = nullptr;  // SSL_CTX
    std::mutex mu_;
    std::map<std::string, std::string> files_;
    std::vector<Logged> log_;
    std::atomic<OriginMode> mode_{OriginMode::normal};
    std::atomic<int64_t> rate_{0};
    std::atomic<int> cut_{0};
    std::unique_ptr<LoopbackServer> server_;  // last: stops before the rest goes
};

// The origin as tests of whole processes run it in their namespace: on every
// address (the nodes deliver it to their uplink side), with its authority's
// certificate in a file every user may read, for the processes' SSL_CERT_FILE.
class TrustedUpdateOrigin {
public:
    TrustedUpdateOrigin();
    UpdateOrigin& origin() { return origin_; }
    const std::string& caFile() const { return caFile_; }
    // What each node sends to the origin (ProviderNetworkOptions::carried).
    std::pair<std::string, int> carried() const;

private:
    TempDir trust_;
    std::string caFile_;
    TestCA ca_;
    UpdateOrigin origin_;
};

}  // namespace velor::test
