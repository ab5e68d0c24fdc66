// Stand-in until log export and clearing are built: refuses and deletes nothing.
#include "helper/log_export.h"

namespace velor {

Status clearJournals(App&) { return fail("clearing the service's journals is not built yet"); }

}  // namespace velor
