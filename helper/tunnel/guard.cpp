// Stand-in for the packet-filter guard until its rules are built. It keeps and
// persists the state in protection.json so that status, start-up and switching
// protection off behave; anything that would load rules into the packet filter
// refuses with a clear error and changes nothing.
#include "helper/tunnel/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "helper/app.h"

namespace velor {

namespace {

constexpr const char* kNotBuilt = "packet-filter rules are not built yet";

Result<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lastSysError("open", path);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

struct Guard::State {
    std::string path;
    bool enabled = false;
    bool active = false;
    bool armed = false;
    std::string rules;
    std::string token;

    Status persist() const {
        nlohmann::ordered_json j;
        j["enabled"] = enabled;
        j["active"] = active;
        j["armed"] = armed;
        if (!rules.empty()) j["rules"] = rules;
        if (!token.empty()) j["token"] = token;
        std::string data = j.dump();
        std::string tmp = path + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return lastSysError("open", tmp);
        ssize_t n = ::write(fd, data.data(), data.size());
        int err = errno;
        ::close(fd);
        if (n != static_cast<ssize_t>(data.size())) {
            ::unlink(tmp.c_str());
            return sysError("write", tmp, n < 0 ? err : EIO);
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            err = errno;
            ::unlink(tmp.c_str());
            return sysError("rename", path, err);
        }
        return {};
    }
};

Guard::Guard(App& app) : app_(app), st_(std::make_unique<State>()) { st_->path = app_.stateDir + "/protection.json"; }
Guard::~Guard() = default;

GuardStatus Guard::status() {
    std::lock_guard lk(mu_);
    return GuardStatus{st_->enabled, st_->armed && st_->active && !st_->token.empty()};
}

Status Guard::enable(const std::vector<Channel>&) { return fail(kNotBuilt); }

Status Guard::arm(const std::vector<Channel>&) {
    std::lock_guard lk(mu_);
    if (!st_->enabled) return {};
    return fail(kNotBuilt);
}

Status Guard::allowOwnedTunnel(int, const std::vector<Channel>&, const std::string&) { return fail(kNotBuilt); }

Status Guard::blockTunnel() {
    std::lock_guard lk(mu_);
    if (!st_->armed) return {};
    return fail(kNotBuilt);
}

Status Guard::release(bool disable) {
    std::lock_guard lk(mu_);
    if (st_->armed || !st_->token.empty()) return fail(kNotBuilt);
    if (disable && st_->enabled) {
        st_->enabled = false;
        return st_->persist();
    }
    return {};
}

Status Guard::restore() {
    auto text = readWhole(st_->path);
    if (!text) {
        if (text.error().code == ENOENT) return {};
        return text.error();
    }
    std::lock_guard lk(mu_);
    State next;
    next.path = st_->path;
    try {
        auto j = nlohmann::json::parse(*text);
        if (!j.is_object()) return fail("protection.json: not an object");
        auto flag = [&](const char* key, bool& out) {
            if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<bool>();
        };
        auto str = [&](const char* key, std::string& out) {
            if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
        };
        flag("enabled", next.enabled);
        flag("active", next.active);
        flag("armed", next.armed);
        str("rules", next.rules);
        str("token", next.token);
    } catch (const std::exception& e) {
        return fail(std::string("protection.json: ") + e.what());
    }
    // Re-arming a persisted guard needs the rules; refuse rather than start unguarded.
    if (next.armed) return fail(kNotBuilt);
    *st_ = std::move(next);
    return {};
}

Status Guard::protectedInterfaceAvailable() { return fail(kNotBuilt); }

Result<std::vector<Channel>> Guard::protectionChannels() { return fail(kNotBuilt); }

GuardStatus guardStatus(const App& app) { return app.guard ? app.guard->status() : GuardStatus{}; }

}  // namespace velor
