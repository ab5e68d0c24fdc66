// The sentences a failed sign-in or pairing call ends in: the provider's
// codes as fixed sentences for the user, everything else as one generic one.
// The model's sign-in link and the account window's views share them.
#pragma once

#include <optional>
#include <string>

namespace velor::app {

inline constexpr const char* kGenericAccessError = "Не удалось выполнить запрос. Повторите попытку.";
// The provider's known codes as fixed sentences; anything else, and none, the generic one.
std::string deviceAccessExplanation(const std::optional<std::string>& code);

}  // namespace velor::app
