// The migration coordinator's messages, one JSON object each way between the
// root transaction and the owner's process.
#include <string>

#include "fuzz/target.h"
#include "helper/update/migration.h"
#include "helper/update/migration_transaction.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(migration_phase) {
    auto m = decodeMigrationPhase(input);
    fuzz::check(!m || input.size() <= kMigrationMessageLimit, "a message past the limit decoded");
    if (!m) return;
    const std::string wire = encodeMigrationPhase(*m);
    auto again = decodeMigrationPhase(wire);
    // The decoder took the texts from JSON, so they are UTF-8 and encode as given.
    fuzz::check(again.has_value() || wire.size() > kMigrationMessageLimit, "an encoded message decodes");
    if (again)
        fuzz::check(again->Phase == m->Phase && again->Nonce == m->Nonce && again->UID == m->UID && again->OK == m->OK,
                    "a message survives its wire form");
    // A message names its own nonce and user here, so only the phase, the
    // nonce's form and the user decide.
    const bool authorized = authorizedMigrationPhase(*m, m->Nonce, m->UID, m->UID);
    fuzz::check(!authorized || (m->UID != 0 && m->Nonce.size() == 64 && validMigrationPhase(m->Phase)),
                "an unfit message authorised");
    fuzz::check(!authorizedMigrationPhase(*m, m->Nonce, m->UID, m->UID + 1), "a message of another console owner");
    fuzz::check(!authorizedMigrationPhase(*m, m->Nonce + "0", m->UID, m->UID), "a message with another nonce");
}

}  // namespace
}  // namespace velor
