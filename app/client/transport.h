// How the model and the update controller reach the user helper: the
// control-socket client behind a port, so that tests see every request as
// it was asked for (with its timeout, which never reaches the wire).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/client/helper_socket.h"

namespace velor::app {

class Transport {
public:
    virtual ~Transport() = default;
    // Returns at once; done runs exactly once, on a thread of the exchange.
    virtual void send(HelperRequest request, HelperDone done) = 0;
    // The blocking exchange on the calling thread.
    virtual std::optional<HelperReply> roundTrip(const HelperRequest& request) = 0;
};

// HelperSocket on a socket path (by default the user helper's own).
class SocketTransport : public Transport {
public:
    SocketTransport() : path_(HelperSocket::path()) {}
    explicit SocketTransport(std::string path) : path_(std::move(path)) {}
    void send(HelperRequest request, HelperDone done) override {
        HelperSocket::sendAt(path_, std::move(request), std::move(done));
    }
    std::optional<HelperReply> roundTrip(const HelperRequest& request) override {
        return HelperSocket::roundTripAt(path_, request);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace velor::app
