// What tests of the lab migration lay out in a simulated Mac: an application
// bundle as the migration takes it (signed files, the signed server list, an
// executable standing in for the application), and the service of the old
// generation on the legacy lab channel.
#pragma once

#include <string>

#include "tests/support/install_harness.h"

namespace velor::test {

// A channel list whose first channel is the legacy lab channel (id "hy2-de1",
// port 51822, the test build's lab server), credentials included.
std::string legacyLabChannelsJSON();

// The application's executable until the application exists: it starts the
// user helper from its own resources as the application does (-defaults,
// -engine, and -restore-channel when it got --restore-channel), ends it when
// told to quit, and stays until then.
std::string applicationStandIn();

// dir/Велор.app: Contents/Info.plist (bundle id com.mossbanker.velor),
// Contents/MacOS/Velor (the stand-in above), Contents/Resources with helper
// (this test build's, or an executable of helperScript when one is given),
// netcore (a stub that fails, unless realEngine: no engine runs outside a
// namespace),
// channels.json, and b.json and b.sig signed with test key 1. Every executable
// is signed by team when team is not empty. Returns the bundle's path.
struct MigrationBundle {
    std::string channelsJSON = legacyLabChannelsJSON();
    std::string team;
    std::string helperScript;  // empty: the build's helper-test
    bool realEngine = false;   // the build's netcore
};
std::string layOutMigrationBundle(const std::string& dir, const std::string& root, const MigrationBundle& b);

// The old generation's service: a scripted peer answering protocol "8",
// running on index 0, with the closed list channelsJSON in the install folder.
InstalledService oldGenerationService(const std::string& root, const std::string& channelsJSON = legacyLabChannelsJSON());

}  // namespace velor::test
