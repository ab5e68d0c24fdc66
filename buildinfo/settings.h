// Link-time build settings. The shipped build links release.cpp; the test build
// (helper-test and every test binary) links testbuild.cpp, which switches the lab
// paths on and names keys whose private halves live with the test suite. The
// test build with the lab switch off (helper-test-nolab, velor-test-nolab) is
// testbuild.cpp with the shipped build's lab switch.
#pragma once

namespace velor::build {

// Only the exact value "enabled" opens the lab-only paths.
extern const char* const legacyLabMode;
// Server address (dotted IPv4) of the legacy lab channel the lab migration restores.
extern const char* const legacyLabServer;
// This build's build number (validUpdateBuild must accept it) and version.
extern const char* const updateBuild;
extern const char* const updateVersion;
// The Ed25519 key that signs the update feed, standard Base64 of its 32 bytes.
extern const char* const updatePublicKey;
// Origin of the update distribution server: https, a host, nothing else.
extern const char* const updateCDNOrigin;
// The two Ed25519 keys either of which may sign the bootstrap, Base64, in order.
extern const char* const bootstrapKeys[2];
// The team that signs the executables the system service is installed from
// (ten upper-case letters and digits); codesign checks require it.
extern const char* const helperSigningTeam;
// Where the engine downloads the two published binary rule sets (Russian IP
// ranges, the Russian domain category), through the tunnel, once a day. The
// engine downloads them before it first serves, so an address that does not
// resolve is a start that fails.
extern const char* const geoipRuleSetURL;
extern const char* const geositeRuleSetURL;

inline bool labEnabled() {
    const char* e = "enabled";
    const char* m = legacyLabMode;
    while (*e && *m == *e) ++e, ++m;
    return *e == 0 && *m == 0;
}

}  // namespace velor::build
