// The snapshot tool's pictures of the update framework's windows: a user
// check that finds nothing, its offer, the download under way and a failure.
#pragma once

#include <vector>

#include "app/snapshots/snapshots.h"

namespace velor::app {

std::vector<Snapshot> updaterSnapshots();

}  // namespace velor::app
