// The application bundle, as this machine stands in for it: a folder named
// after the executable with ".bundle" appended ("build/bin/velor" ->
// "build/bin/velor.bundle"), holding Info.json and the Resources folder. The
// build lays one out beside the executable; tests lay out their own beside a
// copy of it.
//
//   velor.bundle/Info.json     {"CFBundleIdentifier": "...", "CFBundleVersion": "12"}
//   velor.bundle/Resources/    helper, netcore, channels.json, ...
//
// Both keys of Info.json may be missing: a bundle may have no identifier, and
// then the callers use kFallbackBundleIdentifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor::app {

inline constexpr const char* kFallbackBundleIdentifier = "com.mossbanker.velor";
inline constexpr const char* kBundleSuffix = ".bundle";
inline constexpr const char* kBundleInfoFile = "Info.json";

struct Bundle {
    std::string folder;                     // the bundle folder
    std::optional<std::string> identifier;  // absent when Info.json names none
    std::string version;                    // CFBundleVersion (the build number) as text, "" when absent

    std::string resources() const { return folder + "/Resources"; }
    std::string resource(std::string_view name) const { return resources() + "/" + std::string(name); }
    // The identifier, or the fallback when the bundle has none.
    std::string identifierOrFallback() const { return identifier ? *identifier : kFallbackBundleIdentifier; }
};

// Reads a bundle folder. A missing Info.json is a bundle without identifier
// and version; an unreadable, oversized or malformed one is an error, and so
// is a folder that does not exist.
Result<Bundle> loadBundle(const std::string& folder);

// "<executable>.bundle".
std::string bundleFolderOf(const std::string& executable);

// The bundle of this process's own executable.
Result<Bundle> mainBundle();

}  // namespace velor::app
