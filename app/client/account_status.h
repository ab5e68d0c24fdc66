// The application's copy of the user helper's GET /account/status document.
//
// Decoding is strict: every key is required with its type except `ends_at`
// and `revision`, which are absent when missing or null; a missing key or a
// value of the wrong type fails the whole decoding, so the caller keeps the
// account state it had. Keys beyond these (such as "allow_server_selection")
// are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor::app {

struct AccountStatus {
    bool bootstrap = false;            // a verified signed server list is held
    bool signed_in = false;            // an account credential is held
    bool keychain_error = false;       // reading or storing the credential failed
    bool pending_credentials = false;  // a fresh credential still waits to be stored
    std::string device_id;             // this Mac's device id in the account; empty when none
    bool active = false;               // the subscription is active
    std::string plan;                  // the subscription's plan name
    std::optional<int64_t> ends_at;    // the subscription's end in Unix seconds (0: no end); absent when null
    std::optional<uint64_t> revision;  // the account-event revision
    std::string error;                 // the last account error as the user helper reports it

    // The empty value the model holds before the first reply.
    AccountStatus() = default;
    bool operator==(const AccountStatus&) const = default;
};

Result<AccountStatus> decodeAccountStatus(std::string_view body);

}  // namespace velor::app
