// Stand-ins for what is not built yet: the legacy lab channel is not restored.
#include "helper/app.h"
#include "helper/buildinfo/settings.h"
#include "helper/update/update.h"

namespace velor {

Status restoreMigrationChannel(App&, const std::string&) {
    if (!build::labEnabled())
        return fail("восстановление прежнего канала допускается только в лабораторной миграции владельца");
    return fail("восстановление прежнего канала пока недоступно");
}

}  // namespace velor
