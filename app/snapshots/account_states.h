// The snapshot tool's pictures of the account window and the badge. Each
// renders the real views over a model that talks to a scripted transport in
// place of the user helper, and reaches its state through the views' own
// actions (typing, sending, a pairing code, its expiry on a stopped clock).
#pragma once

#include <vector>

#include "app/snapshots/snapshots.h"

namespace velor::app {

std::vector<Snapshot> accountSnapshots();

}  // namespace velor::app
