// A private folder for the targets whose parser reads files: made once per
// process, removed with everything in it when the process ends.
#pragma once

#include <string>
#include <string_view>

namespace velor::fuzz {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Replaces the file at path with bytes (mode 0600); aborts when it cannot.
void writeScratchFile(const std::string& path, std::string_view bytes);

// The whole file at path; aborts when it cannot be read.
std::string readScratchFile(const std::string& path);

// Removes path and everything under it; nothing when it is missing.
void removeScratch(const std::string& path);

}  // namespace velor::fuzz
