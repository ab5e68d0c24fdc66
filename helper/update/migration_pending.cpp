// Stand-ins for the lab migration steps that are not built yet.
#include "helper/update/migration.h"

namespace velor {

// Each function fails at once with a fixed message and ignores its arguments, so a caller gets an
// error and nothing is changed. A program can link only one definition of each of these
// signatures.
Status migrationOwnerAction(const std::string&, uint32_t) { return fail("the migration owner action is not built yet"); }
Status migrationServiceAction(const std::string&) { return fail("the migration service action is not built yet"); }
Status migrationWindowAction(const std::string&) { return fail("the migration window action is not built yet"); }
Status installSystemHelper() { return fail("the combined lab migration is not built yet"); }
Status exchangeMigrationPhase(const std::string&, const std::string&, uint32_t, const std::string&) {
    return fail("the migration phase exchange is not built yet");
}

}  // namespace velor
