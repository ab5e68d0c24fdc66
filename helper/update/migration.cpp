// installSystemHelper: the owner starts the new bundle's helper with
// -install-system-helper; everything that can be checked as the owner is, then
// one root transaction runs through the administrator prompt while this
// process serves the coordinator for its window phases.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "common/private_file.h"
#include "common/random.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "helper/account/bootstrap.h"
#include "buildinfo/settings.h"
#include "helper/channels.h"
#include "helper/command.h"
#include "helper/daemon_client.h"
#include "helper/owner.h"
#include "helper/paths.h"
#include "helper/same_channel.h"
#include "helper/update/install_script.h"
#include "helper/update/migration.h"
#include "helper/update/migration_transaction.h"
#include "platform/platform.h"

namespace velor {

namespace {

// A bundle is a few hundred files of some megabytes; a walk past these is no bundle.
constexpr size_t kMaxBundleEntries = 20000;
constexpr int kMaxBundleDepth = 32;
constexpr uint64_t kMaxBundleFile = 512ull << 20;

bool validUTF8(std::string_view s) {
    try {
        (void)nlohmann::json(std::string(s)).dump();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

struct manifestWalk {
    std::map<std::string, std::string> files;
    size_t entries = 0;
};

Status walkBundle(const std::string& folder, const std::string& rel, int depth, manifestWalk& w) {
    if (depth > kMaxBundleDepth) return fail("необычный файл в пакете миграции");
    std::vector<std::string> names;
    {
        DIR* d = ::opendir(folder.c_str());
        if (!d) return lastSysError("open", folder);
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (++w.entries > kMaxBundleEntries) {
                ::closedir(d);
                return fail("необычный файл в пакете миграции");
            }
            names.push_back(std::move(n));
        }
        ::closedir(d);
    }
    // Lexical order, byte by byte.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const std::string key = rel + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return lastSysError("lstat", path);
        if (S_ISLNK(st.st_mode)) return fail("лабораторный пакет миграции не допускает символических ссылок");
        if (S_ISDIR(st.st_mode)) {
            if (Status s = walkBundle(path, key + "/", depth + 1, w); !s) return s;
            continue;
        }
        // Names go into a JSON object: they must be text.
        if (!S_ISREG(st.st_mode) || !validUTF8(key)) return fail("необычный файл в пакете миграции");
        // Opened without following a link or waiting on a pipe swapped in since.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return lastSysError("open", path);
        struct stat again {};
        bool regular = ::fstat(fd, &again) == 0 && S_ISREG(again.st_mode);
        ::close(fd);
        if (!regular) return fail("необычный файл в пакете миграции");
        auto sum = fileSHA256Hex(path, kMaxBundleFile);
        if (!sum) return sum.error();
        w.files[key] = *sum;
    }
    return {};
}

}  // namespace

Status validateMigration(const migrationSpec& spec, const Config& cfg, const Reply& old, const State& s, bool lab,
                         uint32_t consoleUID) {
    if (!lab) return fail("требуется лабораторная сборка владельца");
    if (spec.UID == 0 || spec.UID != consoleUID) return fail("миграцию запускает текущий владелец Mac");
    if (old.Version != "8" || !old.Running || old.Active != 0)
        return fail("ожидался работающий помощник 8 на прежнем канале");
    if (!s.Autoconnect) return fail("сначала включите автоматическое подключение для восстановления прежнего окна");
    if (cfg.Channels.empty()) return fail("не найден прежний канал");
    if (!isLegacyLabChannel(cfg.Channels.front())) return fail("прежний канал не совпадает с проверенным входом");
    return {};
}

Result<std::string> migrationBundleManifest(const std::string& bundle) {
    struct stat st {};
    if (::lstat(bundle.c_str(), &st) != 0) return lastSysError("lstat", bundle);
    if (S_ISLNK(st.st_mode)) return fail("лабораторный пакет миграции не допускает символических ссылок");
    if (!S_ISDIR(st.st_mode)) return fail("необычный файл в пакете миграции");
    manifestWalk w;
    if (Status s = walkBundle(bundle, "", 0, w); !s) return s.error();
    // ASCII only: every other character as \u escape, so the word root's
    // program reads is the same under any locale.
    return nlohmann::json(w.files).dump(-1, ' ', true);
}

Status installSystemHelper() {
    // 1. The running executable from the system's record.
    auto exe = platform::executablePath();
    if (!exe) return exe.error();
    const std::filesystem::path resources = std::filesystem::path(*exe).parent_path();
    const std::string bundle = resources.parent_path().parent_path().string();
    if (std::filesystem::path(bundle).filename() != kMigrationBundleName ||
        platform::fixedPathOf(bundle) == kMigrationApplication)
        return fail("запустите помощник из подготовленного нового пакета приложения");

    // 2-3. The new bundle's channels list and the running service's view.
    auto cfg = loadConfig(resources.string() + "/channels.json");
    if (!cfg) return cfg.error();
    Command status;
    status.Op = "status";
    auto old = daemonCallTimeout(status, std::chrono::seconds(1));
    if (!old) return old.error();

    // 4. The user's state folder and the migration's subject.
    const uint32_t uid = static_cast<uint32_t>(::getuid());
    auto home = platform::homeDir(uid);
    if (!home) return home.error();
    const std::string stateDir = *home + "/Library/Application Support/Velor";
    migrationSpec spec;
    spec.Bundle = bundle;
    spec.UID = uid;
    spec.StatePath = stateDir + "/state.json";

    // 5. Only a file shown not to exist lets the migration on.
    struct stat st {};
    if (::lstat((stateDir + "/center-enabled").c_str(), &st) == 0 || errno != ENOENT)
        return fail("лабораторная миграция прежнего канала недоступна после подключения устройства к центру");

    // 6. The saved state must allow a lab migration.
    State s;
    if (auto text = readFileUpTo(spec.StatePath, 1 << 20)) s = decodeState(*text);
    if (Status v = validateMigration(spec, *cfg, *old, s, build::labEnabled(), currentConsoleUID()); !v) return v;

    // 7. The old and the new application carry the same first channel.
    auto oldCfg = loadConfig(platform::hostPath(std::string(kMigrationApplication) + "/Contents/Resources/channels.json"));
    if (!oldCfg || oldCfg->Channels.empty() || !sameMigrationChannel(oldCfg->Channels.front(), cfg->Channels.front()))
        return fail("прежний и новый списки не совпадают");

    // 8. The installed helper's digest, the new bundle's manifest, list and signature.
    auto oldSHA = fileSHA256Hex(platform::hostPath(std::string(kInstalledServiceDir) + "/helper"), kMaxHelperBytes);
    if (!oldSHA) return oldSHA.error();
    spec.OldHelperSHA = *oldSHA;
    auto manifest = migrationBundleManifest(bundle);
    if (!manifest) return manifest.error();
    spec.Manifest = std::move(*manifest);
    if (Status v = verifyBootstrapDirectory(resources.string()); !v) return v;
    if (Status v = migrationCommand("/usr/bin/codesign",
                                    {"--verify", "--deep", "--strict", "-R", signingRequirement(), bundle});
        !v)
        return v;

    // 9. The coordinator's folder, socket and nonce.
    std::string folderTemplate = stateDir + "/.migration-XXXXXX";
    if (!::mkdtemp(folderTemplate.data())) return lastSysError("mkdtemp", stateDir);
    const std::string folder = folderTemplate;
    spec.Socket = folder + "/coordinator.sock";
    unsigned char raw[32];
    if (!systemRandom()(raw, sizeof raw)) {
        std::filesystem::remove_all(folder);
        return fail("не удалось создать метку миграции");
    }
    spec.Nonce = toHex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    auto listener = listenMigrationSocket(spec.Socket);
    if (!listener) {
        std::filesystem::remove_all(folder);
        return listener.error();
    }
    std::thread coordinator([fd = listener->get(), nonce = spec.Nonce, uid] {
        serveMigrationCoordinator(fd, nonce, uid, migrationWindowAction);
    });
    // The listener closes first (which ends the coordinator), the folder goes after.
    struct leave {
        Fd fd;
        std::thread& t;
        std::string folder;
        ~leave() {
            ::shutdown(fd.get(), SHUT_RDWR);
            fd.reset();
            if (t.joinable()) t.join();
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } cleanup{std::move(*listener), coordinator, folder};

    // 10. The root transaction's script, private to its folder.
    const std::string scriptPath = folder + "/transaction.sh";
    auto script = renderSystemMigration(platform::root(), spec);
    if (!script) return script.error();
    if (Status w = writePrivateAtomic(scriptPath, *script); !w) return w;
    if (::chmod(scriptPath.c_str(), 0700) != 0) return lastSysError("chmod", scriptPath);

    // 11-12. The administrator prompt runs it.
    auto args = administratorPromptArgs(migrationRootCommand(platform::root(), scriptPath, sha256Hex(*script)));
    if (!args) return args.error();
    platform::ToolRun prompt{"/usr/bin/osascript", std::move(*args)};
    prompt.limit = kPromptLimit;
    prompt.mergeErr = true;
    auto ran = platform::runTool(prompt);
    if (!ran) return fail("миграция не завершена: " + ran.error().message);
    if (ran->status != 0) return fail("миграция не завершена: " + trimSpace(ran->out));
    return {};
}

}  // namespace velor
