// Settings of the test build. The matching private keys are in tests/support/keys.
#include "buildinfo/settings.h"

// The next build (the one an update installs) is this file compiled with
// VELOR_TEST_UPDATE_BUILD set: the same keys, another build number.
#ifndef VELOR_TEST_UPDATE_BUILD
#define VELOR_TEST_UPDATE_BUILD "12"
#endif
// The lab switch is on, unless VELOR_TEST_LAB_MODE says otherwise (the build
// that runs as a shipped one does, with the test keys).
#ifndef VELOR_TEST_LAB_MODE
#define VELOR_TEST_LAB_MODE "enabled"
#endif

namespace velor::build {

const char* const legacyLabMode = VELOR_TEST_LAB_MODE;
const char* const legacyLabServer = "198.51.100.20";
const char* const updateBuild = VELOR_TEST_UPDATE_BUILD;
const char* const updateVersion = "0.1.7";
const char* const updatePublicKey = "DClJB5v8AV9QIGRpMxN+f7W2ukICg23ae2ZX9iDki90=";  // test_update.pem
const char* const updateCDNOrigin = "https://updates.test.velor.example";
const char* const bootstrapKeys[2] = {
    "IP8Ty9s4DpFotwe+AFDhVX6VSCDdJDmo1osM6ueLAic=",  // test_boot1.pem
    "jNOSHESrCkgAY3gVMI25qpncZhBcx/cJoMzcunlpqhU=",  // test_boot2.pem
};
const char* const helperSigningTeam = "TESTTEAM01";
// Never fetched: the test engine treats remote rule sets as empty.
const char* const geoipRuleSetURL = "https://rules.test.velor.example/geoip-ru.srs";
const char* const geositeRuleSetURL = "https://rules.test.velor.example/geosite-ru.srs";

}  // namespace velor::build
