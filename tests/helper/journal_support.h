// Small helpers shared by the journal and engine tail tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "helper/journal.h"
#include "tests/support/tz.h"

namespace velor::test {

inline std::vector<std::string> journalLines(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    readJournalLines(dir, prefix, [&](std::string_view l) { out.emplace_back(l); });
    return out;
}

// Creates (or resizes) a sparse file of the given size without writing it.
inline bool sparseFile(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return ok;
}

inline bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> dirNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace velor::test
