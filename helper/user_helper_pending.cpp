// Temporary: the user helper role is built separately; until it lands this
// entry refuses plainly instead of pretending to run.
#include "common/proclog.h"
#include "helper/flags.h"

namespace velor {

int runUserHelper(const Flags&) { fatal("user helper not built yet"); }

}  // namespace velor
