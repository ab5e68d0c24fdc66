/*
 * Makes, fills, reads and removes files on disk for targets; a failed creation, open or write goes
 * through check and so aborts the run, while removal ignores errors.
 */
#include "fuzz/scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fuzz/target.h"

namespace velor::fuzz {

ScratchFolder::ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velor-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    check(::mkdtemp(name.data()) != nullptr, "a scratch folder is made");
    path_ = name.data();
}

ScratchFolder::~ScratchFolder() { removeScratch(path_); }

void writeScratchFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    check(fd >= 0, "a scratch file opens");
    // write may take fewer bytes than asked, so the rest goes round again; empty input skips the
    // loop and leaves an empty file.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        check(n > 0, "a scratch file is written");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    check(::close(fd) == 0, "a scratch file is closed");
}

std::string readScratchFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    check(static_cast<bool>(in), "a scratch file opens for reading");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void removeScratch(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failure without throwing filesystem errors, which matters
    // because the destructor calls this.
    std::filesystem::remove_all(path, ec);
}

}  // namespace velor::fuzz
