/*
 * Serves stored files over TLS and bends the answer according to the mode a test has chosen. put()
 * fills the file map; serve() handles one connection, logging the request and copying the file
 * under the same mutex, then sending without holding it. Mode and rate are atomics loaded once per
 * answer, so changing them affects later answers and not a body already on its way.
 * TrustedUpdateOrigin wraps the same server with its own authority and listens on all IPv4
 * addresses.
 */
#include "tests/support/update_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "common/text.h"

namespace velor::test {

namespace {

std::string gzipOf(const std::string& in) {
    z_stream z{};
    // In zlib, 31 is the largest window size, 15 bits, plus 16, which asks for a gzip header and
    // trailer instead of the zlib ones.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, so that the single deflate call with Z_FINISH can complete. The
    // string is cut to the bytes really produced afterwards.
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string UpdateOrigin::Logged::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

UpdateOrigin::UpdateOrigin(const TestCA& ca, UpdateOriginOptions o) {
    // The context must exist before the server does, because a connection may reach serve() as
    // soon as the server listens.
    ctx_ = newServerContext(ca, o.names);
    server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); }, o.port, o.address);
}

UpdateOrigin::~UpdateOrigin() {
    // The server goes first because its connections use ctx_.
    server_.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void UpdateOrigin::put(const std::string& path, std::string bytes) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(bytes);
}

std::vector<UpdateOrigin::Logged> UpdateOrigin::log() {
    std::lock_guard lk(mu_);
    return log_;
}

void UpdateOrigin::serve(int fd) {
    std::string req;
    SSL* ssl = acceptTLSRequest(ctx_, fd, req);
    if (!ssl) return;
    // Each path after the handshake ends through this, so the session is closed exactly once.
    auto done = [&] { endTLSSession(ssl); };
    Logged entry;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char ip[INET6_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, ip, sizeof ip);
        else if (ss.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, ip, sizeof ip);
    }
    entry.peer = ip;
    // Leaves off the last four bytes, the blank line that closes the head. Splitting at '\n'
    // leaves a '\r' on the lines, which is left to trimSpace.
    auto lines = split(req.substr(0, req.size() - 4), '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line(trimSpace(lines[i]));
        if (i == 0) {
            entry.requestLine = line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        entry.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(line.substr(colon + 1))));
    }
    std::string path;
    {
        auto parts = split(entry.requestLine, ' ');
        // A request line without exactly three parts leaves path empty.
        if (parts.size() == 3) path = std::string(parts[1]);
    }
    std::string body;
    bool found;
    {
        // Logged before the answer is sent, so a client that has its answer will find its request
        // in log(). The body is copied, so a later put() cannot change it halfway through.
        std::lock_guard lk(mu_);
        log_.push_back(entry);
        auto f = files_.find(path);
        found = f != files_.end();
        if (found) body = f->second;
    }
    OriginMode mode = mode_.load();
    auto send = [&](const std::string& s) { return sslSendAll(ssl, s.data(), s.size()); };
    if (!found || mode == OriginMode::notFound) {
        send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return done();
    }
    // Reached only for a stored path; an unknown one has already been answered with 404, even in
    // this mode.
    if (mode == OriginMode::redirect) {
        send("HTTP/1.1 302 Found\r\nLocation: https://" + std::string(kTestOriginHost) + "/elsewhere" + path +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return done();
    }
    if (mode == OriginMode::gzip) body = gzipOf(body);
    // Changes the last byte and keeps the length, so only a check of the content can notice: 'a'
    // (0x61) becomes ';' (0x3b).
    if (mode == OriginMode::wrongBytes && !body.empty()) body.back() = static_cast<char>(body.back() ^ 0x5a);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (mode == OriginMode::gzip) head += "Content-Encoding: gzip\r\n";
    // A chunked body declares no length. In wrongLength mode a body of 100 bytes is announced as
    // 101, so the connection ends one byte short.
    if (mode == OriginMode::chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + std::to_string(body.size() + (mode == OriginMode::wrongLength ? 1 : 0)) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send(head)) return done();
    auto start = std::chrono::steady_clock::now();
    const int64_t rate = rate_.load();
    const size_t step = 16 * 1024;
    for (size_t off = 0; off < body.size(); off += step) {
        std::string piece = body.substr(off, step);
        if (mode == OriginMode::chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: a full piece of 16384 bytes is introduced by "4000".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            piece = size + piece + "\r\n";
        }
        if (!send(piece)) {
            ++cut_;
            return done();
        }
        if (rate > 0) {
            // Counted from the start of the body, so delays do not add up from piece to piece. At
            // 65536 bytes per second the first piece of 16384 is due after 0.25 s and the second
            // after 0.5 s.
            auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(off + step) * 1'000'000'000 / rate);
            std::this_thread::sleep_until(due);
        }
    }
    // The zero-length chunk marks the end of a chunked body.
    if (mode == OriginMode::chunked) send("0\r\n\r\n");
    done();
}

namespace {

UpdateOriginOptions everyAddress() {
    UpdateOriginOptions o;
    o.address = "0.0.0.0";
    return o;
}

}  // namespace

// The origin takes its certificate from ca_, which is declared before it and so is ready. Mode
// 0755 lets other users reach the certificate inside the folder.
TrustedUpdateOrigin::TrustedUpdateOrigin() : caFile_(trust_ / "ca.pem"), origin_(ca_, everyAddress()) {
    ::chmod(trust_.path().c_str(), 0755);
    ca_.writeCert(caFile_);
    ::chmod(caFile_.c_str(), 0644);
}

std::pair<std::string, int> TrustedUpdateOrigin::carried() const {
    // Pairs the HTTPS port that clients ask for with the port the server was really given.
    return {std::string(kTestOriginHost) + ":443", origin_.port()};
}

}  // namespace velor::test
