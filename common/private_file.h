// Replacing a state file in one step, durably.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

// How the file is written; the defaults are those of a private state file.
struct AtomicWrite {
    mode_t mode = 0600;                        // set exactly, whatever the umask
    const char* tempPrefix = ".velor-state-";  // the temporary sibling's name before its random part
};

// Replaces path with data so that a reader sees the old or the new content,
// never a partial file, even after a power loss: the temporary sibling
// (tempPrefix + random, created exclusively, never through a link) is flushed
// to disk before it is renamed over path, and the folder after it. The rename
// replaces a link at path rather than writing through it, and gives path a new
// inode, so other hard links keep the old content. The directory must exist.
// Errors are the failed step's system error ("open ...", "chmod ...",
// "write ...", "sync ...", "close ...", "rename ..."); when a step fails, the
// previous content of path stays untouched and the temporary sibling is gone.
// Once the rename has put the new file in place the write has succeeded: a
// failing flush of the folder after it is not the caller's failure (the file
// is there, and undoing what the caller holds would part it from the file);
// it goes to the reporter below instead.
Status writePrivateAtomic(const std::string& path, std::string_view data, const AtomicWrite& how = {});

// Where a failing flush of the folder after a replacement is told (each role
// journals it); nowhere until one is set. Returns the one it replaces.
using FolderSyncReport = std::function<void(const Error& failure)>;
FolderSyncReport reportFolderSyncFailures(FolderSyncReport report);

// The flush the writer asks of the file system (fsync, -1 and errno on
// failure), for tests that show what a failing flush does. Returns the one
// it replaces.
using FileSync = int (*)(int fd);
FileSync replaceFileSync(FileSync sync);

}  // namespace velor
