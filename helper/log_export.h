// Log export and clearing.
#pragma once

#include "common/result.h"

namespace velor {

struct App;

// Clears the role's own journal; in the system service also the engine tail
// with its incident journal, and engine.log.
Status clearJournals(App& app);

}  // namespace velor
