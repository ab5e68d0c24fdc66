// A stand-in for the flush of the private-file writer, to show what a flush
// that fails does to a state file and that writers flush at all.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velor::test {

// While alive, every flush of writePrivateAtomic comes here: it is counted,
// the callback sees it, and the flushes of the chosen kind fail with EIO
// (the others go to the disk). One at a time.
class FileSyncSpy {
public:
    enum class Fail { none, files, folders };
    // folder: the flush is of the folder after the rename, else of the file before it.
    using Seen = std::function<void(bool folder)>;

    explicit FileSyncSpy(Fail fail = Fail::none, Seen seen = {});
    ~FileSyncSpy();
    FileSyncSpy(const FileSyncSpy&) = delete;
    FileSyncSpy& operator=(const FileSyncSpy&) = delete;

    int files() const;
    int folders() const;
    // What each flush was of, in order: the path its descriptor led to then.
    struct Flush {
        bool folder;
        std::string path;
    };
    std::vector<Flush> flushes() const;
};

}  // namespace velor::test
