// chown owner[:group] with -R, -h and -f. Group wheel (and the Mac's staff and
// admin) are the Mac's: this machine may have none of them, so they map to
// their Mac ids. Other names are this machine's, from its /etc/passwd and
// /etc/group. With -R no link is followed: a link itself changes owner, as
// with -P on a Mac.
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>

#include "sim/tools.h"

namespace velor::sim {

namespace {

std::optional<unsigned> number(const std::string& s) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    unsigned long v = std::stoul(s);
    if (v >= 0xFFFFFFFFul) return std::nullopt;
    return static_cast<unsigned>(v);
}

// This machine's names come from its own files, read directly: macsim is
// linked statically, and a static program cannot safely load the name
// service's modules (the systemd one brings a second C library).
std::optional<uid_t> userID(const std::string& name) {
    if (auto n = number(name)) return *n;
    if (name == "root") return 0;
    FILE* f = std::fopen("/etc/passwd", "re");
    if (!f) return std::nullopt;
    std::optional<uid_t> found;
    while (const passwd* p = ::fgetpwent(f)) {
        if (name == p->pw_name) {
            found = p->pw_uid;
            break;
        }
    }
    std::fclose(f);
    return found;
}

std::optional<gid_t> groupID(const std::string& name) {
    if (auto n = number(name)) return *n;
    if (name == "wheel") return 0;
    if (name == "staff") return 20;
    if (name == "admin") return 80;
    FILE* f = std::fopen("/etc/group", "re");
    if (!f) return std::nullopt;
    std::optional<gid_t> found;
    while (const group* g = ::fgetgrent(f)) {
        if (name == g->gr_name) {
            found = g->gr_gid;
            break;
        }
    }
    std::fclose(f);
    return found;
}

// nftw's callback has no user data.
uid_t gUser;
gid_t gGroup;
int gFailures;
std::ostream* gErr;

int changeEntry(const char* path, const struct stat*, int, FTW*) {
    if (::lchown(path, gUser, gGroup) != 0) {
        *gErr << "chown: " << path << ": " << std::strerror(errno) << "\n";
        ++gFailures;
    }
    return 0;
}

}  // namespace

int chownMain(ToolContext& ctx) {
    bool recursive = false, noFollow = false, quiet = false;
    size_t i = 0;
    const auto& a = ctx.args;
    for (; i < a.size() && a[i].size() > 1 && a[i][0] == '-'; ++i) {
        if (a[i] == "--") {
            ++i;
            break;
        }
        for (char c : a[i].substr(1)) {
            if (c == 'R') recursive = true;
            else if (c == 'h') noFollow = true;
            else if (c == 'f') quiet = true;
            else if (c == 'P') continue;
            else {
                ctx.err << "chown: -" << c << ": this option is not simulated\n";
                return 64;
            }
        }
    }
    if (a.size() < i + 2) {
        ctx.err << "usage: chown [-fhR] owner[:group] file ...\n";
        return 1;
    }
    const std::string& spec = a[i++];
    auto colon = spec.find(':');
    std::string user = spec.substr(0, colon), grp = colon == std::string::npos ? "" : spec.substr(colon + 1);
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (!user.empty()) {
        auto u = userID(user);
        if (!u) return ctx.err << "chown: " << user << ": illegal user name\n", 1;
        uid = *u;
    }
    if (!grp.empty()) {
        auto g = groupID(grp);
        if (!g) return ctx.err << "chown: " << grp << ": illegal group name\n", 1;
        gid = *g;
    }
    gUser = uid;
    gGroup = gid;
    gFailures = 0;
    std::ostringstream discard;
    gErr = quiet ? static_cast<std::ostream*>(&discard) : &ctx.err;
    for (; i < a.size(); ++i) {
        const std::string& path = a[i];
        if (recursive) {
            if (::nftw(path.c_str(), changeEntry, 16, FTW_PHYS) != 0) {
                *gErr << "chown: " << path << ": " << std::strerror(errno) << "\n";
                ++gFailures;
            }
        } else if ((noFollow ? ::lchown(path.c_str(), uid, gid) : ::chown(path.c_str(), uid, gid)) != 0) {
            *gErr << "chown: " << path << ": " << std::strerror(errno) << "\n";
            ++gFailures;
        }
    }
    return gFailures == 0 ? 0 : 1;
}

}  // namespace velor::sim
