/*
 * Defines the link-time values that settings.h declares; the include matters, since without its
 * extern declarations these namespace-scope constants would have internal linkage and other units
 * could not link to them.
 */
#include "buildinfo/settings.h"

namespace velor::build {

// labEnabled() compares this text exactly, so "disabled", like "Enabled", leaves it false.
const char* const legacyLabMode = "disabled";
const char* const legacyLabServer = "192.0.2.20";
const char* const updateBuild = "12";
const char* const updateVersion = "0.1.7";
const char* const updatePublicKey = "mXSiR10LbLc0f2AtcEUZd6+X/BrvHnEIKMwdzfL2ilE=";
const char* const updateCDNOrigin = "https://updates.velor.example";
const char* const bootstrapKeys[2] = {
    "EYBfPCWdMS59bhuafBx/IAUKbpvuBugHkEcXB6RprV4=",
    "BukbAAMTzlDB7bFKByg+il2hAQtUiKpNEUMNsc+l/ME=",
};
const char* const helperSigningTeam = "V3L0R7EAM1";
const char* const geoipRuleSetURL = "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-ru.srs";
const char* const geositeRuleSetURL =
    "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-category-ru.srs";

}  // namespace velor::build
