#include "app/startup.h"
#include "buildinfo/settings.h"

// The test build of the application (velor-test) defines VELOR_APP_TEST_HOOKS
// and links the test build's settings.
#ifndef VELOR_APP_TEST_HOOKS
#define VELOR_APP_TEST_HOOKS 0
#endif

int main(int argc, char** argv) {
    return VelorApp::main(argc, argv, {velor::build::updatePublicKey, VELOR_APP_TEST_HOOKS != 0});
}
