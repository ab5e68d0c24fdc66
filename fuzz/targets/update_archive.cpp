// The update archive's walk: a full.zip installed over a bundle. Whatever the
// archive holds, a refused one leaves the bundle as it was and nothing beside
// it, and an installed one holds only folders and regular files.
#include <sys/stat.h>

#include <filesystem>

#include "app/platform/bundle.h"
#include "app/updater/archive_install.h"
#include "fuzz/scratch.h"
#include "fuzz/target.h"

namespace velor {
namespace {

constexpr const char* kOldInfo = R"({"CFBundleIdentifier":"com.mossbanker.velor","CFBundleVersion":"12"})";

struct Place {
    fuzz::ScratchFolder scratch;
    std::string parent = scratch / "Applications";
    std::string bundle = parent + "/velor.bundle";
    std::string archive = scratch / "full.zip";

    // The installed bundle of build 12 with one resource.
    void layOut() {
        fuzz::removeScratch(parent);
        fuzz::check(::mkdir(parent.c_str(), 0755) == 0 && ::mkdir(bundle.c_str(), 0755) == 0 &&
                        ::mkdir((bundle + "/Resources").c_str(), 0755) == 0,
                    "the bundle is laid out");
        fuzz::writeScratchFile(bundle + "/Info.json", kOldInfo);
        fuzz::writeScratchFile(bundle + "/Resources/helper", "old");
    }
};

size_t entriesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++n;
    }
    return n;
}

VELOR_FUZZ_TARGET(update_archive) {
    static Place place;
    place.layOut();
    fuzz::writeScratchFile(place.archive, input);
    app::updater::InstallRequest request;
    request.archive = place.archive;
    request.bundleFolder = place.bundle;
    request.expectedBuild = "13";
    auto outcome = app::updater::installArchive(request);
    // Neither a staging nor a backup folder is left beside the bundle.
    fuzz::check(entriesIn(place.parent) == 1, "a folder left beside the bundle");
    auto b = app::loadBundle(place.bundle);
    fuzz::check(b.has_value(), "the bundle loads after an install");
    if (!outcome) {
        fuzz::check(fuzz::readScratchFile(place.bundle + "/Info.json") == kOldInfo &&
                        fuzz::readScratchFile(place.bundle + "/Resources/helper") == "old" &&
                        entriesIn(place.bundle) == 2 && entriesIn(place.bundle + "/Resources") == 1,
                    "a refused archive changed the bundle");
        return;
    }
    fuzz::check(b->version == "13" && b->identifierOrFallback() == "com.mossbanker.velor",
                "an installed bundle of another build or application");
    for (const auto& e : std::filesystem::recursive_directory_iterator(place.bundle)) {
        auto kind = e.symlink_status().type();
        fuzz::check(kind == std::filesystem::file_type::regular || kind == std::filesystem::file_type::directory,
                    "an archive unpacked something else than files and folders");
    }
}

}  // namespace
}  // namespace velor
