// Runs one fuzz target over every file of its seed corpus: fuzz_replay NAME DIR.
// Fails when the target or its seeds are missing; a crash or a broken property
// aborts the run.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/target.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TARGET CORPUS-DIR\n", argv[0]);
        return 2;
    }
    auto target = velor::fuzz::findTarget(argv[1]);
    if (!target) {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> seeds;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(argv[2], ec))
        if (e.is_regular_file()) seeds.push_back(e.path());
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[2]);
        return 1;
    }
    std::sort(seeds.begin(), seeds.end());
    for (const auto& path : seeds) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::fprintf(stderr, "%s\n", path.filename().c_str());
        target(bytes.str());
    }
    std::printf("%zu seeds of %s passed\n", seeds.size(), argv[1]);
    return 0;
}
