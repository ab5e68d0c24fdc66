// The transport of a signed-in user's sessions: each request goes to the system
// service as the command center_api, which makes it through the user's current
// node and answers the provider's status and body.
#pragma once

#include <string>

#include "helper/account/bootstrap.h"
#include "helper/net/http.h"

namespace velor {

struct UserApp;

inline constexpr size_t kMaxRelayedBody = 1 << 20;

class centerRPCRoundTripper : public roundTripper {
public:
    // signedList and token are the account's when the session was opened.
    centerRPCRoundTripper(UserApp& app, signedBootstrap signedList, std::string token)
        : app_(app), signed_(std::move(signedList)), token_(std::move(token)) {}
    // Only https://127.0.0.1:40482; a GET whose body is "null" goes without one;
    // of the headers only X-Device-Name, Idempotency-Key and X-Pair-Secret (when
    // not empty) travel. The reply carries no header.
    Result<httpReply> roundTrip(const callContext& ctx, const httpRequest& req) override;

private:
    UserApp& app_;
    signedBootstrap signed_;
    std::string token_;
};

}  // namespace velor
