// Requests as the HTTP server hands them to a handler, for tests that call
// handlers or routers directly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "helper/net/http_server.h"

namespace velor::test {

inline http::Request makeRequest(std::string method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = http::parseQuery(target.substr(q + 1));
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace velor::test
