// The local API: GET /traffic streams the byte rates, PUT /proxies/<selector>
// switches a selector, GET /proxies/<selector> tells what it holds. Every request
// carries the Bearer secret.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/text.h"
#include "netcore/core.h"

namespace velor::netcore {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Covers reading the whole request, header and body together. Sending the reply or the traffic
// stream is outside it.
constexpr std::chrono::seconds kRequestTimeout{30};

// Builds a reply that ends the connection, since session reads a single request per socket.
// prepare_payload derives the Content-Length from the body, so it has to run after the body is in
// place.
Response reply(const Request& req, http::status st, std::string body = "", const char* type = "text/plain; charset=utf-8") {
    Response r{st, req.version()};
    r.set(http::field::server, "netcore");
    if (!body.empty()) r.set(http::field::content_type, type);
    r.keep_alive(false);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

// Sends a chunked header, as the length is not known, then one JSON line a second with the bytes
// moved since the line before. If core.up goes from 1000 to 1500 between two ticks, the line says
// "up":500. The stream ends when a write fails or the core stops.
awaitable<void> streamTraffic(Core& core, tcp::socket& s, const Request& req) {
    http::response<http::empty_body> head{http::status::ok, req.version()};
    head.set(http::field::server, "netcore");
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> sr{head};
    boost::system::error_code ec;
    co_await http::async_write_header(s, sr, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    asio::steady_timer tick(core.io);
    // Starting from the present totals keeps the first line to its own second instead of
    // everything counted so far.
    uint64_t lastUp = core.up, lastDown = core.down;
    auto next = std::chrono::steady_clock::now();
    while (!core.stopping) {
        // The next tick is set from the previous one, not from the present time, so the time spent
        // writing does not add up to a drift.
        next += std::chrono::seconds(1);
        tick.expires_at(next);
        co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
        // The core may have begun to stop while this coroutine was suspended in the wait.
        if (ec || core.stopping) break;
        uint64_t u = core.up, d = core.down;
        std::string line = nlohmann::json{{"up", u - lastUp}, {"down", d - lastDown}}.dump() + "\n";
        lastUp = u;
        lastDown = d;
        co_await asio::async_write(s, http::make_chunk(asio::buffer(line)), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
    }
}

Response handleProxies(Core& core, const Request& req, const std::string& name) {
    const Outbound* sel = core.cfg.outbound(name);
    // A tag that exists but belongs to another kind of outbound gets the same answer as an unknown
    // one.
    if (!sel || sel->type != "selector") return reply(req, http::status::not_found, "unknown selector\n");
    if (req.method() == http::verb::get) {
        nlohmann::json j{{"type", "Selector"}, {"name", name}, {"now", core.selected[name]}, {"all", sel->outbounds}};
        return reply(req, http::status::ok, j.dump() + "\n", "application/json");
    }
    if (req.method() != http::verb::put) return reply(req, http::status::method_not_allowed, "method not allowed\n");
    auto body = velor::readJSON(req.body());
    if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string())
        return reply(req, http::status::bad_request, "body must be {\"name\": tag}\n");
    // select answers with an empty string on success; "member" means the selector exists but does
    // not hold that tag.
    std::string bad = core.select(name, (*body)["name"].get<std::string>());
    if (bad == "member") return reply(req, http::status::not_found, "not a member of " + name + "\n");
    if (!bad.empty()) return reply(req, http::status::not_found, "unknown selector\n");
    // A 204 carries no body, so this reply is built without the payload step in reply().
    Response r{http::status::no_content, req.version()};
    r.set(http::field::server, "netcore");
    r.keep_alive(false);
    return r;
}

// Owns the socket for one request and one answer; it closes when the coroutine ends.
awaitable<void> session(Core& core, tcp::socket s) {
    beast::flat_buffer buf;
    Request req;
    boost::system::error_code ec;
    {
        tcp::socket* raw = &s;
        // Closing the socket makes the pending read finish with an error, which ends the session.
        // The inner block destroys the deadline before any answer is sent, so a long traffic
        // stream is not cut by it.
        Deadline deadline(core.io, kRequestTimeout, [raw] {
            boost::system::error_code ignored;
            raw->close(ignored);
        });
        http::request_parser<http::string_body> parser;
        // A larger body makes the read fail, and the connection ends without a reply.
        parser.body_limit(64 * 1024);
        co_await http::async_read(s, buf, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        req = parser.release();
    }
    Response res;
    std::string target(req.target());
    // The query is cut off before matching: "/traffic?x=1" becomes "/traffic". Without a '?' the
    // whole target is kept.
    std::string path = target.substr(0, target.find('?'));
    std::string auth(req[http::field::authorization]);
    // Checked ahead of the path, so a request without the secret gets the same 401 for known and
    // unknown paths. It applies when a secret is configured.
    if (!core.cfg.secret.empty() && !sameSecret(auth, "Bearer " + core.cfg.secret)) {
        res = reply(req, http::status::unauthorized, "unauthorized\n");
        res.set(http::field::www_authenticate, "Bearer");
    } else if (path == "/traffic") {
        if (req.method() != http::verb::get) {
            res = reply(req, http::status::method_not_allowed, "method not allowed\n");
        } else {
            co_await streamTraffic(core, s, req);
            s.shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }
    } else if (startsWith(path, "/proxies/") && path.size() > 9 && path.find('/', 9) == std::string::npos) {
        // The prefix is 9 characters long, so "/proxies/auto" yields "auto".
        res = handleProxies(core, req, path.substr(9));
    } else {
        res = reply(req, http::status::not_found, "not found\n");
    }
    co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
    // Closing just the sending side marks the end of the reply.
    s.shutdown(tcp::socket::shutdown_send, ec);
}

// Each connection runs in its own coroutine, so an open traffic stream does not hold up the next
// client.
awaitable<void> acceptApiLoop(Core& core, tcp::acceptor& acc) {
    while (!core.stopping) {
        boost::system::error_code ec;
        tcp::socket s = co_await acc.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // An aborted accept means the acceptor was closed or cancelled, which ends the loop;
            // another error costs one connection.
            if (core.stopping || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(core.io, session(core, std::move(s)), asio::detached);
    }
}

}  // namespace

// The loop keeps references to both arguments, so they must outlive it.
void startApi(Core& core, tcp::acceptor& acc) { asio::co_spawn(core.io, acceptApiLoop(core, acc), asio::detached); }

}  // namespace velor::netcore
