// The plain HTTP client of the engine's local API on loopback.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/errors.h"
#include "helper/tunnel/engine.h"

namespace velor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

std::string reason(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return kIOTimeout;
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return kEOF;
    if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
    return ec.message();
}

}  // namespace

Result<int> engineAPI(const std::string& method, int port, const std::string& target, const std::string& body,
                      const std::string& secret, const engineHolder& engine, std::chrono::milliseconds timeout) {
    const std::string where = method + " http://127.0.0.1:" + std::to_string(port) + target;
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(timeout);
        asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));

        bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
        req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(bhttp::field::authorization, "Bearer " + secret);
        req.set(bhttp::field::connection, "close");
        if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();

        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::empty_body> parser;
        parser.skip(true);  // the body is not needed, only the status
        boost::system::error_code failed;
        Status vouched;
        stream.async_connect(ep, [&](boost::system::error_code ec) {
            if (ec) {
                failed = ec;
                return;
            }
            // The request carries the secret: nothing goes out before the other end is the engine's.
            vouched = vouchEngineConnection(stream.socket().native_handle(), port, engine);
            if (!vouched) return;
            bhttp::async_write(stream, req, [&](boost::system::error_code ec, size_t) {
                if (ec) {
                    failed = ec;
                    return;
                }
                bhttp::async_read_header(stream, buf, parser, [&](boost::system::error_code ec, size_t) {
                    if (ec) failed = ec;
                });
            });
        });
        ioc.run();
        boost::system::error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        if (!vouched) return fail(vouched.error());
        if (failed) return fail(where + ": " + reason(failed));
        return static_cast<int>(parser.get().result_int());
    } catch (const std::exception& e) {
        return fail(where + ": " + e.what());
    }
}

}  // namespace velor
