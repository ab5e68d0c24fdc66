/*
 * Stores the selectors' choices as a JSON object under the single key "selected". Loading reports
 * no errors: an unreadable, oversized or malformed file gives an empty map. Saving passes its
 * failure back to the caller.
 */
#include "netcore/cache.h"

#include <cstdio>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "netcore/config.h"

namespace velor::netcore {

namespace {

// A handful of selectors with short tags; anything larger is not ours.
constexpr size_t kMaxCacheBytes = 64 * 1024;

}  // namespace

Selections loadSelections(const std::string& path) {
    Selections out;
    auto text = readSmallFile(path, kMaxCacheBytes);
    if (!text) return out;
    auto doc = readJSON(*text);
    if (!doc || !doc->is_object()) return out;
    auto it = doc->find("selected");
    if (it == doc->end() || !it->is_object()) return out;
    // An entry whose value is not a string is skipped by itself; the others still load.
    for (auto e = it->begin(); e != it->end(); ++e)
        if (e.value().is_string()) out[e.key()] = e.value().get<std::string>();
    return out;
}

Status saveSelections(const std::string& path, const Selections& selections) {
    nlohmann::json doc{{"selected", selections}};
    const std::string text = doc.dump() + "\n";
    return writePrivateAtomic(path, text);
}

}  // namespace velor::netcore
