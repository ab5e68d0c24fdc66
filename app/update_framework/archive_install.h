// Installing a downloaded full archive over the application bundle: the zip
// is unpacked into a fresh sibling of the bundle folder, its layout and build
// number are checked, and the two folders trade places by rename, the old one
// coming back when the second rename fails. No Qt here: the installer runs at
// termination too, and tests run it in a process of another user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velor::app::updater {

// Bounds of what an archive may unpack to.
inline constexpr int64_t kMaxArchiveEntries = 4096;
inline constexpr uint64_t kMaxEntryBytes = 256ull << 20;
inline constexpr uint64_t kMaxUnpackedBytes = 512ull << 20;
inline constexpr size_t kMaxEntryNameBytes = 1024;

struct InstallRequest {
    std::string archive;        // the checked full.zip
    std::string bundleFolder;   // the bundle it replaces
    std::string expectedBuild;  // the item's build number text; Info.json must carry the same
    // The rename of the swap; a seam for tests. Returns 0 or -1 with errno set.
    std::function<int(const char* from, const char* to)> rename;
};

enum class InstallFailure { none, bundleNotWritable, failed };

struct InstallOutcome {
    InstallFailure failure = InstallFailure::none;
    std::string message;  // for logs
    explicit operator bool() const { return failure == InstallFailure::none; }
};

// Unpacks, checks and swaps. On any failure the bundle folder is as it was
// and the staging folder is gone.
InstallOutcome installArchive(const InstallRequest& request);

// A zip entry name the installer accepts: relative, "/"-separated, no ".",
// ".." or empty part, no backslash, no control character, not too long.
bool safeEntryName(const std::string& name);

}  // namespace velor::app::updater
