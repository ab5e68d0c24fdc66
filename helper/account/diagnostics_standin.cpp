// Stands in for diagnostics until they are built: nothing is recorded.
#include "helper/account/center.h"

namespace velor {

void initDiagnostics(App&) {}
void diagnostic(App&, const char*, const Status&, int, int) {}

}  // namespace velor
