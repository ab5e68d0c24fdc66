// One-shot steps of the lab migration, each run as its own helper process.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace velor {

Status migrationOwnerAction(const std::string& action, uint32_t uid);
Status migrationServiceAction(const std::string& action);
// The gate of -migration-ui-action lies with the caller.
Status migrationWindowAction(const std::string& phase);
Status installSystemHelper();
Status exchangeMigrationPhase(const std::string& socketPath, const std::string& nonce, uint32_t uid,
                              const std::string& phase);

}  // namespace velor
