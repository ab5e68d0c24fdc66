// The live readings of engineConfig, apart from the document code so that a
// build with fixed readings does not need the tools or the guard.
#include "helper/app.h"
#include "helper/tunnel/engine_config.h"

namespace velor {

engineEnvironment liveEngineEnvironment(const ServiceApp& app) {
    engineEnvironment env;
    env.physicalInterface = [] { return physicalInterface(); };
    env.networkResolvers = [] { return networkResolvers(); };
    env.systemResolvers = [] { return systemResolvers(); };
    env.protection = [&app] { return guardStatus(app); };
    return env;
}

Result<std::string> engineConfig(ServiceApp& app, int active, const std::string& secret) {
    return engineConfig(app, active, secret, liveEngineEnvironment(app));
}

}  // namespace velor
