// Installing or replacing the system service: the script is rendered and every
// refusal made before the administrator prompt; root then runs its own checked
// copy of the script; the user helper waits for the new service to answer.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/clock.h"
#include "common/errors.h"
#include "common/private_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "helper/account/center_account.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/daemon_client.h"
#include "helper/owner.h"
#include "helper/paths.h"
#include "helper/update/install.h"
#include "helper/update/install_script.h"
#include "helper/update/update.h"
#include "platform/platform.h"

namespace velor {

namespace {

constexpr int kServiceAttempts = 20;

Result<Reply> askService(UserApp& app) {
    Command status;
    status.Op = "status";
    return app.daemonRPC ? app.daemonRPC(status) : daemonCall(status);
}

// Removes the written script on every way out of the installation.
class scriptFile {
public:
    explicit scriptFile(std::string path) : path_(std::move(path)) {}
    ~scriptFile() {
        if (written_) ::unlink(path_.c_str());
    }
    scriptFile(const scriptFile&) = delete;
    scriptFile& operator=(const scriptFile&) = delete;

    Status write(const std::string& text) {
        written_ = true;
        if (Status st = writePrivateAtomic(path_, text); !st) return st;
        if (::chmod(path_.c_str(), 0700) != 0) return lastSysError("chmod", path_);
        return {};
    }

private:
    std::string path_;
    bool written_ = false;
};

void pauseBetweenAttempts() {
    platform::ToolRun sleep{"/bin/sleep", {"0.25"}};
    auto ran = platform::runTool(sleep);
    // The wait stays bounded in time even where the tool cannot run.
    if (!ran || ran->status != 0) sleepFor(std::chrono::milliseconds(250));
}

}  // namespace

Result<std::string> prepareHelperInstall(UserApp& app, const installSystem& sys, const std::string& selectedID) {
    // 1. The executable to install and its companions beside it.
    if (sys.exe.empty() || sys.exe.front() != '/')
        return fail("не удалось определить путь помощника" + (sys.exeError.empty() ? "" : ": " + sys.exeError));
    const std::string res = std::filesystem::path(sys.exe).parent_path().string();
    const std::string plist = helperLaunchPlist(sys.root);

    // 2. The legacy channel: only a lab build keeps a running lab channel.
    int legacyIndex = -1;
    std::string legacyID;
    if (sys.lab) {
        bool running;
        int active;
        {
            std::lock_guard lk(app.mu);
            running = app.running;
            active = app.active;
        }
        if (running) {
            ChannelList list = app.channels();
            if (!list || active < 0 || static_cast<size_t>(active) >= list->size()) return fail("активный канал не найден");
            const Channel& c = (*list)[static_cast<size_t>(active)];
            if (!startsWith(c.ID, "center-")) {
                legacyIndex = active;
                legacyID = c.ID;
            }
        }
    }

    // 3. The script that installs it, with the legacy channel to restore.
    auto rendered = renderHelperInstallScript(sys.root, sys.exe, res, plist, legacyIndex, legacyID);
    if (!rendered) return rendered.error();
    helperInstallScript script = std::move(*rendered);

    // 4-6. A signed-in user keeps the service's login route.
    if (sys.signedIn) {
        auto reply = askService(app);
        if (!reply || reply->Version != kProtocolVersion)
            return fail("не удалось проверить прежний помощник; вход сохранён, обновление остановлено");
        if (reply->Running) return fail("отключите Велор перед обновлением помощника");
        if (!reply->CenterRouting) {
            if (sys.realUID == 0 || sys.realUID != sys.consoleUID) return fail("обновление выполняет текущий владелец Mac");
            auto digest = fileSHA256Hex(platform::underRoot(sys.root, std::string(kInstalledServiceDir) + "/helper"),
                                        kMaxHelperBytes);
            if (!digest) return fail("не удалось проверить прежний помощник");
            auto wrapped = withSelectedCenterPreflight(sys.root, std::move(script), res, sys.realUID, *digest, selectedID);
            if (!wrapped) return wrapped.error();
            script = std::move(*wrapped);
        } else if (!selectedID.empty()) {
            return fail("выбор канала переноса доступен только при обновлении прежнего помощника");
        }
    } else if (!selectedID.empty()) {
        return fail("для переноса нужен сохранённый вход");
    }
    return script.text();
}

Status runHelperInstall(UserApp& app, const installSystem& sys, const std::string& script) {
    // 7-8. Root runs its own copy, checked against what was written here.
    const std::string path = app.stateDir + "/" + kInstallScriptName;
    auto args = administratorPromptArgs(installRootCommand(sys.root, path, sha256Hex(script)));
    if (!args) return args.error();
    {
        scriptFile file(path);
        if (Status st = file.write(script); !st) return st;
        platform::ToolRun prompt{"/usr/bin/osascript", std::move(*args)};
        prompt.limit = kPromptLimit;
        prompt.mergeErr = true;
        auto ran = platform::runTool(prompt);
        // 9. A cancelled or failed prompt stops here, saying which.
        if (!ran || ran->status != 0) {
            std::string out = trimSpace(ran ? ran->out : ran.error().message);
            if (out.find("-128") != std::string::npos) return fail("установка отменена");
            return fail("установка помощника: " + out);
        }
    }
    // 10. The new service answers the current protocol and routes provider calls.
    for (int attempt = 1; attempt <= kServiceAttempts; ++attempt) {
        auto reply = askService(app);
        if (reply && reply->Version == kProtocolVersion && reply->CenterRouting) return {};
        if (attempt < kServiceAttempts) pauseBetweenAttempts();
    }
    return fail("помощник не ответил после установки");
}

bool installSignedIn(UserApp& app) {
    if (!app.account) return false;
    std::lock_guard lock(app.account->mu);
    return !app.account->token.empty();
}

installSystem currentInstallSystem(UserApp& app) {
    installSystem sys;
    sys.root = platform::root();
    if (auto exe = platform::executablePath())
        sys.exe = *exe;
    else
        sys.exeError = exe.error().message;
    sys.signedIn = installSignedIn(app);
    sys.realUID = static_cast<uint32_t>(::getuid());
    sys.consoleUID = currentConsoleUID();
    sys.lab = build::labEnabled();
    return sys;
}

Status installHelperForChannel(UserApp& app, const std::string& selectedID) {
    const installSystem sys = currentInstallSystem(app);
    auto script = prepareHelperInstall(app, sys, selectedID);
    if (!script) return script.error();
    return runHelperInstall(app, sys, *script);
}

}  // namespace velor
