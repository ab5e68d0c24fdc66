#include "netcore/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "common/json_reader.h"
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
    for (auto e = it->begin(); e != it->end(); ++e)
        if (e.value().is_string()) out[e.key()] = e.value().get<std::string>();
    return out;
}

Status saveSelections(const std::string& path, const Selections& selections) {
    nlohmann::json doc{{"selected", selections}};
    const std::string text = doc.dump() + "\n";
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(lastSysError("open", tmp));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(sysError("write", tmp, err));
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = sysError("rename", path, errno);
        ::unlink(tmp.c_str());
        return fail(e);
    }
    return {};
}

}  // namespace velor::netcore
