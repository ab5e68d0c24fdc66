/*
 * Checks that the channel chosen for migration works through the node in the signed server list,
 * then stores it as the route cache. runSelectedCenterPreflight validates its arguments and
 * directories, makes a private copy of the engine, and hands takeSnapshot and the session opener
 * to prepareCurrentCenterRoute. That function takes a snapshot, reads the personal profile over a
 * trial session, and takes a second snapshot to see that nothing moved meanwhile. Only then is the
 * cache written and read back, and a failure from that point on tries to put the earlier cache
 * back.
 */
#include "helper/account/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/errors.h"
#include "common/private_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/token_binding.h"
#include "helper/account/center_relay.h"
#include "helper/account/credential.h"
#include "helper/app.h"
#include "helper/daemon_client.h"
#include "helper/owner.h"
#include "helper/paths.h"
#include "helper/same_channel.h"
#include "platform/platform.h"

namespace velor {

namespace {

constexpr size_t kOwnerFileLimit = 1024;
constexpr size_t kExecutableLimit = size_t(128) << 20;
constexpr size_t kBootstrapBodyLimit = 1 << 20;
constexpr size_t kBootstrapSignatureLimit = 128;
constexpr size_t kSavedBootstrapLimit = 2 << 20;
constexpr size_t kRouteCacheLimit = 64 << 10;
// This limit applies to the status call of each snapshot separately, and a complete run makes two.
// kPreflightLimit covers the context used for the trial session and the profile read.
constexpr auto kOldServiceStatusLimit = std::chrono::seconds(90);
constexpr auto kPreflightLimit = std::chrono::seconds(50);

constexpr const char* kNotCanonical = "absolute canonical directory required";
constexpr const char* kUnsafeRoot = "unsafe root directory";

// Relies on readPreflightFile passing on the errno of a failed open. A file that exists but is
// refused must not count as missing, since callers accept a missing file and go on.
bool missing(const Error& e) { return e.code == ENOENT; }

// A purely textual test: "/a/b" passes, while "a/b", "/a/b/", "/a//b" and "/a/../b" do not. Links
// are not resolved here; preflightRootParents finds them with lstat.
bool canonical(const std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    if (p == "/") return true;
    if (p.back() == '/') return false;
    size_t i = 1;
    while (i <= p.size()) {
        size_t next = p.find('/', i);
        if (next == std::string::npos) next = p.size();
        std::string_view part(p.data() + i, next - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = next + 1;
    }
    return true;
}

// Needs a canonical path other than "/": "/a/b" gives "/a" and "/a" gives "/". Without a slash in
// the path the result would be the path itself, and a walk upward would not end.
std::string parentOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// The character after the prefix must be a slash, so "/data2" is not taken to lie under "/data".
bool underRootPath(const std::string& p, const std::string& root) {
    if (root == "/") return true;
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

}  // namespace

Result<std::string> readPreflightFile(const std::string& path, size_t limit, uint32_t uid, unsigned mode) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging
    // on a FIFO before its type can be examined.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    struct stat st{};
    // The checks use the open descriptor, so they describe the very file that is read below even
    // if the path is replaced meanwhile. The mask 07777 includes the setuid, setgid and sticky
    // bits, so an exact mode also rules those out.
    bool safe = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit &&
                st.st_uid == uid && (mode == 0 || (st.st_mode & 07777) == mode);
    if (!safe) {
        ::close(fd);
        return fail(kUnsafePreflightFile);
    }
    std::string data;
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    while (have < data.size()) {
        ssize_t n = ::read(fd, data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(sysError("read", path, err));
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    // Grown since it was examined: not the file that was checked.
    if (have > limit) return fail(kUnsafePreflightFile);
    data.resize(have);
    return data;
}

Status preflightRootParents(const std::string& path) {
    if (!canonical(path)) return fail(kNotCanonical);
    const std::string& root = platform::root();
    bool inside = underRootPath(path, root);
    std::string p = path;
    for (;;) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return fail(sysError("lstat", p, errno));
        // lstat does not follow links, so a link at a level of the walk fails the directory test.
        // Mode 0755 passes the mask, while 0775 leaves 020 and is refused.
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return fail(kUnsafeRoot);
        // The last directory is itself examined before the walk ends. A path outside the platform
        // root is followed up to "/".
        if (p == "/" || (inside && p == root)) return {};
        p = parentOf(p);
    }
}

bool samePreflightBootstrap(const bootstrap& a, const bootstrap& b) { return a == b; }

Result<bootstrap> preflightSignedBootstrap(const std::string& folder) {
    // Mode 0 leaves the permission bits unchecked for both files; ownership by root, the regular
    // type and the size limit still apply.
    auto body = readPreflightFile(folder + "/b.json", kBootstrapBodyLimit, 0, 0);
    if (!body) return fail(body.error());
    auto sig = readPreflightFile(folder + "/b.sig", kBootstrapSignatureLimit, 0, 0);
    if (!sig) return fail(sig.error());
    return verifyBootstrap(signedBootstrap{*body, *sig}, 0, bootstrapKeys());
}

Result<Channel> preflightSelectedChannel(const std::string& selectedID, const Reply& status) {
    // The active index is validated even when selectedID names another channel, so takeSnapshot
    // can index Channels with it afterwards.
    if (status.Running || status.Active < 0 || static_cast<size_t>(status.Active) >= status.Channels.size())
        return fail("помощник должен быть отключён и иметь выбранный канал");
    if (selectedID.empty()) return status.Channels[static_cast<size_t>(status.Active)];
    const Channel* found = nullptr;
    for (const auto& c : status.Channels) {
        if (c.ID != selectedID) continue;
        // Two entries with the same id are refused even if their contents agree, rather than the
        // first one being picked.
        if (found) return fail("выбранный для переноса канал отсутствует или неоднозначен");
        found = &c;
    }
    if (!found) return fail("выбранный для переноса канал отсутствует или неоднозначен");
    return *found;
}

// Nothing is written until both snapshots agree. References into first and a pointer into
// converted are used up to the end, so those two results must stay alive and unmodified.
Status prepareCurrentCenterRoute(const callContext& ctx, App& app, const preflightDependencies& deps) {
    auto first = deps.snapshot();
    if (!first) return fail("preflight: начальная проверка владельца и выбранной ноды не пройдена");
    const bootstrap& b = first->Bootstrap;
    auto trial = trialCenterChannel(b);
    if (!trial) return fail(trial.error());

    const bootstrapNode& node = b.Nodes.front();
    const std::string prefix = "center-" + node.NodeID + "-";
    const Channel& sel = first->Selected;
    // The id must go on after the prefix: for node "n1", "center-n1-c7" qualifies and a bare
    // "center-n1-" does not. Address, port, server name and transport must match too, so an id
    // alone does not prove that the channel uses this node.
    bool onNode = sel.ID.size() > prefix.size() && sel.ID.compare(0, prefix.size(), prefix) == 0 && sel.Type == "quic" &&
                  sel.Server == node.Address && sel.Port == node.Port && sel.SNI == node.ServerName &&
                  sel.Transport == node.Transport;
    if (!onNode) return fail("preflight: текущая нода не совпадает с подписанным endpoint");

    centerProfile profile;
    {
        auto session = deps.open(ctx, deps.enginePath, b, *trial);
        if (!session) return fail("preflight: текущая нода недоступна");
        auto read = readCenterProfile(ctx, *session, b, first->Token);
        // Closed before the result is examined, so a failed profile read ends the session as well.
        session->Close();
        if (!read) return fail("preflight: личный профиль через текущую ноду не подтверждён");
        profile = std::move(*read);
    }
    auto converted = profile.channels(b);
    if (!converted) return fail("preflight: неверный личный профиль");
    const Channel* carried = nullptr;
    int matches = 0;
    for (const auto& c : *converted) {
        // The service reports its channels without credentials, so the profile's channel is
        // reduced to its public form before comparing. carried still points at the full channel,
        // whose credentials the cache needs.
        if (!sameMigrationChannel(publicChannels({c})[0], sel)) continue;
        ++matches;
        carried = &c;
    }
    if (matches != 1) return fail("preflight: профиль не содержит ровно один прежний выбранный канал");

    auto second = deps.snapshot();
    // PreviousSelection is compared besides Selected because, with an explicit channel id, the
    // active channel could be switched while Selected stayed the same.
    bool unchanged = second && second->Owner == first->Owner && second->PreviousSelection == first->PreviousSelection &&
                     updateTokenBinding(second->Token) == updateTokenBinding(first->Token) &&
                     sameMigrationChannel(second->Selected, sel) &&
                     samePreflightBootstrap(second->Bootstrap, b);
    if (!unchanged) return fail("preflight: вход, владелец, подписанный список или выбор изменились");

    auto path = centerRoutePath(app, first->Owner);
    if (!path) return fail("preflight: каталог кеша недоступен");
    auto previous = readPreflightFile(*path, kRouteCacheLimit, ::geteuid(), 0600);
    bool hadPrevious = static_cast<bool>(previous);
    // An existing cache that cannot be read stops the run before the write, since there would be
    // no content to restore it from.
    if (!previous && !missing(previous.error())) return fail("preflight: прежний кеш не прошёл проверку");

    // Puts the cache back as it was; the failure's text with the restore's error when that fails too.
    auto restored = [&](const char* text) -> Status {
        Status st;
        // The result is a failure either way. With no earlier cache the restore means removing the
        // new file, and ENOENT counts as done because the write may have failed before creating
        // it.
        if (hadPrevious) {
            st = writePrivateAtomic(*path, *previous);
        } else if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
            st = fail(sysError("remove", *path, errno));
        }
        if (!st) return fail(std::string(text) + "; " + st.error().message);
        return fail(text);
    };

    centerRouteCache cache;
    cache.Owner = first->Owner;
    // Holds the value derived from the token, which readCenterRoute is given the token to check
    // against, rather than the token as such.
    cache.Binding = updateTokenBinding(first->Token);
    cache.Serial = b.Serial;
    cache.SavedAt = unixSeconds(now());
    cache.Pending = false;
    cache.Channel = *carried;
    if (Status st = writeCenterRoute(app, cache); !st)
        return restored("preflight: кеш не сохранён; установка должна быть остановлена");
    // Reads the file back with the same owner, token and list, so success rests on what can be
    // loaded and not just on the write's own status.
    auto back = readCenterRoute(app, first->Owner, first->Token, b);
    if (!back || back->Pending || !sameMigrationChannel(back->Channel, *carried))
        return restored("preflight: проверка записанного кеша не пройдена");
    return {};
}

// --- the one-shot ---

namespace {

struct preflightInputs {
    uint32_t uid = 0;
    std::string hash;  // lowercase
    std::string staging;
    std::string channelID;
    std::string home;
};

// Changes nothing and reads everything afresh, which is what makes comparing two snapshots
// meaningful. Its error texts stay internal, because prepareCurrentCenterRoute replaces them with
// its own message for either snapshot.
Result<centerPreflightSnapshot> takeSnapshot(App& app, const preflightInputs& in) {
    auto console = platform::consoleOwner();
    if (!console || *console != in.uid) return fail("console owner changed");

    auto owner = readPreflightFile(daemonOwnerPath(app), kOwnerFileLimit, 0, 0600);
    if (!owner) return fail(owner.error());
    auto ownerUID = decodeDaemonOwner(*owner);
    if (!ownerUID || *ownerUID != in.uid) return fail("owner mismatch");

    auto helper = readPreflightFile(platform::hostPath(std::string(kInstalledServiceDir) + "/helper"), kExecutableLimit,
                                    0, 0755);
    if (!helper) return fail(helper.error());
    // The installed executable is compared with the expected hash before its service is asked for
    // status, so an already replaced helper ends the snapshot here.
    if (sha256Hex(*helper) != in.hash) return fail("helper changed");

    Command ask;
    ask.Op = "status";
    auto status = daemonCallTimeout(ask, kOldServiceStatusLimit);
    if (!status || status->Version != kProtocolVersion || status->Running || status->Active < 0 ||
        static_cast<size_t>(status->Active) >= status->Channels.size())
        return fail("invalid old helper status");

    auto credential = readDeviceCredential(app, in.uid);
    if (!credential || !credential->stored || credential->token.empty()) return fail("missing root credential");

    auto staged = preflightSignedBootstrap(in.staging);
    if (!staged) return fail(staged.error());

    // The service's stored list: not newer than the staged one.
    {
        auto text = readPreflightFile(app.stateDir + "/bootstrap.json", kSavedBootstrapLimit, 0, 0600);
        if (text) {
            auto env = decodeSignedBootstrap(std::string_view(*text));
            if (!env) return fail("invalid saved bootstrap");
            auto saved = verifyBootstrap(*env, 0, bootstrapKeys());
            if (!saved) return fail("invalid saved bootstrap");
            // The saved list is verified with minimum 0 so that an older one is still readable,
            // and the serials are compared here: with 8 staged, a saved 7 or 8 passes and a saved
            // 9 fails.
            if (saved->Serial > staged->Serial) return fail("bootstrap serial mismatch");
        } else if (!missing(text.error())) {
            return fail(text.error());
        }
    }
    // The account's list in the user's home: the staged one itself.
    {
        auto text = readPreflightFile(in.home + "/Library/Application Support/Velor/bootstrap.json",
                                      kSavedBootstrapLimit, in.uid, 0600);
        if (text) {
            auto env = decodeSignedBootstrap(std::string_view(*text));
            if (!env) return fail("invalid account bootstrap");
            // Stricter than for the service's list: the staged serial is the minimum and the
            // contents must be equal too. A missing file is accepted in both cases.
            auto account = verifyBootstrap(*env, staged->Serial, bootstrapKeys());
            if (!account || !samePreflightBootstrap(*account, *staged)) return fail("account bootstrap mismatch");
        } else if (!missing(text.error())) {
            return fail(text.error());
        }
    }

    auto selected = preflightSelectedChannel(in.channelID, *status);
    if (!selected) return fail(selected.error());

    centerPreflightSnapshot s;
    s.Owner = in.uid;
    s.Token = credential->token;
    s.Selected = *selected;
    s.Bootstrap = *staged;
    // This is the channel active in the service, which differs from Selected when a channel id was
    // given explicitly.
    s.PreviousSelection = status->Channels[static_cast<size_t>(status->Active)].ID;
    return s;
}

// A root-only copy of the staged engine, so that what runs is what was checked.
class stagedEngineCopy {
public:
    ~stagedEngineCopy() {
        // dir_ is set as soon as the directory exists, so a copy that failed halfway is removed as
        // well. The object must outlive the session that runs the engine from it.
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Result<std::string> make(const std::string& content) {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string tmpl = (base / "velor-preflight-XXXXXX").string();
        // mkdtemp replaces the X characters in place and creates the directory with mode 0700, so
        // other users cannot reach the copy inside.
        if (::mkdtemp(tmpl.data()) == nullptr) return fail(sysError("mkdtemp", tmpl, errno));
        dir_ = tmpl;
        std::string path = dir_ + "/netcore";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) return fail(sysError("open", path, errno));
        size_t off = 0;
        while (off < content.size()) {
            ssize_t n = ::write(fd, content.data() + off, content.size() - off);
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes is treated as a failure, as retrying it could loop forever; a
            // short write just advances off.
            if (n <= 0) {
                int err = errno;
                ::close(fd);
                return fail(sysError("write", path, err));
            }
            off += static_cast<size_t>(n);
        }
        // A write error may be reported only at close, and an incomplete engine must not be run.
        if (::close(fd) != 0) return fail(sysError("close", path, errno));
        return path;
    }

private:
    std::string dir_;
};

}  // namespace

Status runSelectedCenterPreflight(const std::string& stagingDir, uint32_t expectedConsoleUID,
                                  const std::string& expectedHelperSHA256, const std::string& channelID) {
    if (::geteuid() != 0 || expectedConsoleUID == 0 || expectedHelperSHA256.size() != 64)
        return fail("preflight: нужны root, ожидаемый UID и SHA256 прежнего helper");
    // Together with the length check this means 64 hex digits, the 32 bytes of a SHA-256.
    if (!fromHex(expectedHelperSHA256)) return fail("preflight: неверный SHA256");

    if (!preflightRootParents(stagingDir)) return fail("preflight: staging имеет небезопасных родителей");
    if (!preflightRootParents(platform::hostPath(kDaemonStateDir)))
        return fail("preflight: небезопасный каталог состояния");
    if (!preflightRootParents(platform::hostPath(kInstalledServiceDir)))
        return fail("preflight: небезопасный каталог прежнего помощника");

    struct stat st{};
    if (::lstat(stagingDir.c_str(), &st) != 0) return fail("preflight: нет root staging");
    // preflightRootParents also accepts modes such as 0755, so the staging directory's exact 0700
    // is tested separately.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700)
        return fail("preflight: staging должен принадлежать root и иметь права 0700");

    // The engine is read once, and the copy is made from those bytes, so later changes to the
    // staged file do not affect what runs.
    auto engine = readPreflightFile(stagingDir + "/netcore", kExecutableLimit, 0, 0755);
    if (!engine || engine->empty()) return fail("preflight: небезопасный staged netcore");
    stagedEngineCopy copy;
    auto enginePath = copy.make(*engine);
    if (!enginePath) return fail("preflight: небезопасный staged netcore");

    App app;
    app.stateDir = platform::hostPath(kDaemonStateDir);
    auto home = platform::homeDir(expectedConsoleUID);
    if (!home) return fail("preflight: владелец не найден");

    preflightInputs in;
    in.uid = expectedConsoleUID;
    in.hash = expectedHelperSHA256;
    // takeSnapshot compares the hashes as plain strings, so uppercase digits have to be folded
    // first.
    for (char& c : in.hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    in.staging = stagingDir;
    in.channelID = channelID;
    in.home = *home;

    preflightDependencies deps;
    // app and in are captured by reference, which holds because deps is used only while this
    // function is running.
    deps.snapshot = [&app, &in] { return takeSnapshot(app, in); };
    deps.open = openCenterChannelSession;
    deps.enginePath = *enginePath;
    callContext ctx = callContext{}.within(kPreflightLimit);
    return prepareCurrentCenterRoute(ctx, app, deps);
}

}  // namespace velor
