// The loopback endpoint's handler. The capability, the exact Host and the
// absence of any Origin are what keep other local programs and web pages out.
#include <openssl/crypto.h>

#include "helper/update/updater.h"

namespace velor {

namespace {

using http::Request;
using http::Response;

bool admitted(const Request& r, const std::string& capability) {
    int hosts = 0;
    for (const auto& [name, value] : r.headers) {
        std::string n = name;
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == "origin") return false;  // any Origin, even an empty one
        if (n == "host" && (++hosts > 1 || value != kUpdateHost)) return false;
    }
    return hosts == 1 && sameCapability(capability, r.header(kUpdateSessionHeader));
}

bool hasQuery(const Request& r) {
    size_t q = r.target.find('?');
    return q != std::string::npos && q + 1 < r.target.size();
}

}  // namespace

bool sameCapability(const std::string& want, const std::optional<std::string>& got) {
    if (want.empty() || !got || got->size() != want.size()) return false;
    return CRYPTO_memcmp(want.data(), got->data(), want.size()) == 0;
}

http::Response AppUpdater::serveHTTP(const Request& r) {
    Response res = answer(r);
    // A refused request ends its connection: a client may not pile requests
    // that are refused behind one another on it.
    if (res.status >= 400) res.close = true;
    return res;
}

http::Response AppUpdater::answer(const Request& r) {
    if (!admitted(r, capability)) return Response::text(401, "доступ запрещён");
    if (r.method != "GET" || hasQuery(r)) return Response::text(405, "запрос запрещён");

    UpdateMetadata current;
    {
        std::lock_guard lk(mu);
        current = metadata;
    }
    if (r.path == "/appcast.xml") {
        if (unixSeconds(now()) >= current.ValidUntil || current.Feed.empty())
            return Response::text(503, "повторите проверку обновлений");
        if (!active()) return Response::text(503, "соединение недоступно");
        Response res{200, "application/xml", std::move(current.Feed), {{"Cache-Control", "no-store"}}, {}, {}, 0};
        return res;
    }
    return serveArchive(r);
}

}  // namespace velor
