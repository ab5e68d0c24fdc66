/*
 * Keeps one process-wide table from target name to function, which registrations fill and lookups
 * read, and aborts the process when a checked property fails.
 */
#include "fuzz/target.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace velor::fuzz {

namespace {

std::map<std::string, Target, std::less<>>& targets() {
    // Built on first call, so a registration running in another file's static initialiser finds
    // the map ready.
    static std::map<std::string, Target, std::less<>> all;
    return all;
}

}  // namespace

bool registerTarget(const char* name, Target target) {
    // A name registered twice keeps the later function.
    targets()[name] = target;
    return true;
}

Target findTarget(std::string_view name) {
    auto it = targets().find(name);
    return it == targets().end() ? nullptr : it->second;
}

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

}  // namespace velor::fuzz
