#include "helper/run.h"

#include <cstdio>
#include <string>

#include "helper/buildinfo/settings.h"

namespace velor {

// Until the run modes land, the program describes itself and exits.
int runHelper(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "helper %s (build %s, lab %s)\n", build::updateVersion, build::updateBuild,
                 build::legacyLabMode);
    return 0;
}

}  // namespace velor
