/*
 * Gives tests their build and source folders, fixed at compile time, a scratch directory that
 * lives as long as its object, and whole-file reads and writes that leave every byte as it is. A
 * file that cannot be opened reads as an empty string.
 */
#include "tests/support/paths.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace velor::test {

// Set for this file alone, so that the tests' own units do not depend on where
// the checkout and its build live.
std::string binDir() { return VELOR_BIN_DIR; }
std::string sourceDir() { return VELOR_SOURCE_DIR; }

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs this writable copy,
    // which then holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velor-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        // A zero byte ends each argument, so empty ones survive: "a\0\0b\0" gives "a", "" and "b".
        if (c == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return args;
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace velor::test
