// The bundle's Info.json, which the application reads of itself and of every
// bundle an update archive unpacks.
#include <nlohmann/json.hpp>

#include "app/platform/bundle.h"
#include "fuzz/scratch.h"
#include "fuzz/target.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(bundle_info) {
    static const fuzz::ScratchFolder scratch;
    const std::string info = scratch / app::kBundleInfoFile;
    fuzz::writeScratchFile(info, input);
    auto b = app::loadBundle(scratch.path());
    if (!b) return;
    fuzz::check(b->folder == scratch.path(), "the bundle is the folder read");
    // The same two keys written out again read the same.
    nlohmann::json again = nlohmann::json::object();
    if (b->identifier) again["CFBundleIdentifier"] = *b->identifier;
    if (!b->version.empty()) again["CFBundleVersion"] = b->version;
    fuzz::writeScratchFile(info, again.dump());
    auto back = app::loadBundle(scratch.path());
    fuzz::check(back.has_value(), "a bundle written back loads");
    fuzz::check(back->identifier == b->identifier && back->version == b->version, "a bundle survives its Info.json");
}

}  // namespace
}  // namespace velor
