// The simulated login keychains: one store per user, the file
// <root>/.macsim/keychain/<uid>.json owned by that user with mode 0600, holding
// generic passwords by (service, account) and, for tests, a status every read
// answers instead. `macsim keychain` manages them.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace velor::sim {

// The statuses of the Security framework the stand-in answers.
inline constexpr int kKeychainItemNotFound = -25300;
inline constexpr int kKeychainNotAvailable = -25291;

std::string keychainPath(const std::string& root, uid_t uid);

Status setKeychainItem(const std::string& root, uid_t uid, const std::string& service, const std::string& account,
                       const std::string& data);
Status removeKeychainItem(const std::string& root, uid_t uid, const std::string& service, const std::string& account);
// Every later read answers status (0 puts normal reads back).
Status setKeychainFailure(const std::string& root, uid_t uid, int status);

struct KeychainAnswer {
    int status = 0;
    std::string data;
};
// The item as uid's keychain holds it. The store is read only when it is a
// regular file owned by uid with mode 0600 and at most 64 KiB; otherwise the
// keychain is not available. No store, or no such item: not found.
KeychainAnswer readKeychainItem(const std::string& root, uid_t uid, const std::string& service,
                                const std::string& account);

}  // namespace velor::sim
