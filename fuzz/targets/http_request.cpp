// The HTTP server's request reader, fed whatever a local client may send.
#include "fuzz/target.h"
#include "helper/net/http_server.h"

namespace velor {
namespace {

const http::Router& routes() {
    static const http::Router r = [] {
        http::Router r;
        r.handle("/status", [](const http::Request& q) {
            return http::Response::text(200, q.path + "?" + q.queryValue("i").value_or(""));
        });
        r.handle("POST /echo", [](const http::Request& q) { return http::Response::text(200, q.body); });
        return r;
    }();
    return r;
}

VELOR_FUZZ_TARGET(http_request) {
    http::Limits limits;
    limits.headerBytes = 8 * 1024;
    limits.bodyBytes = 64 * 1024;
    std::string out = http::serveBytes(input, routes().handler(), limits);
    // Whatever came in, what went out begins with a status line.
    fuzz::check(out.empty() || out.rfind("HTTP/1.", 0) == 0, "replies begin with a status line");
}

}  // namespace
}  // namespace velor
