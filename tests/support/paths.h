#pragma once

#include <string>
#include <vector>

namespace velor::test {

// build/bin, where every executable of the project lands.
std::string binDir();
std::string sourceDir();

// A fresh temporary directory, removed with everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
// The arguments this process was started with, program name first (from /proc).
std::vector<std::string> ownArguments();
void writeFile(const std::string& path, const std::string& data);

}  // namespace velor::test
