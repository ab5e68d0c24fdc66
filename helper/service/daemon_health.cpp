/*
 * Asks the running service for its status and holds the reply, the console user and the installed
 * helper against what the flags expect. Checks run in order and each failure is fatal, so 0 is
 * returned only after the last one. The channel part works on its arguments alone and reports
 * through its Status.
 */
#include "common/errors.h"
#include "common/proclog.h"
#include "common/sha256.h"
#include "common/text.h"
#include "buildinfo/settings.h"
#include "helper/daemon_client.h"
#include "helper/owner.h"
#include "helper/service/daemon.h"
#include "helper/update/migration.h"
#include "platform/platform.h"

namespace velor {

Status checkMigrationHealth(const std::string& version, const std::string& runningChannelID,
                            const std::optional<Config>& legacy, const Reply& res) {
    if (res.Version != version) return fail("несовместимый протокол помощника");
    // With no channel expected, a matching version is enough and the engine's state is not looked
    // at.
    if (runningChannelID.empty()) return {};
    if (!res.Running || res.Active != 0) return fail("не восстановлено прежнее подключение");
    const std::vector<Channel>* channels = &res.Channels;
    // For version 8 the reply's own list is passed over for the one the caller loaded.
    if (version == "8") {
        if (!legacy) return fail("не проверен закрытый прежний список");
        channels = &legacy->Channels;
    }
    if (channels->empty()) return fail("помощник не вернул каналы");
    // Active is 0 by now, so front() is the running channel; any expected id but
    // kLegacyLabChannelID fails whatever runs.
    if (runningChannelID != kLegacyLabChannelID || !isLegacyLabChannel(channels->front()))
        return fail("прежний вход не совпадает");
    return {};
}

int runDaemonHealth(const Flags& f) {
    Command status;
    status.Op = "status";
    auto res = daemonCallTimeout(status, std::chrono::seconds(1));
    if (!res) fatal("помощник не готов: " + res.error().message);
    if (res->Version != f.expectedHelperVersion) fatal("несовместимый протокол помощника");
    if (f.expectedConsoleUID != 0 && currentConsoleUID() != f.expectedConsoleUID) fatal("пользователь Mac сменился");

    std::optional<Config> legacy;
    // The same condition under which checkMigrationHealth needs the list: version 8 with no
    // expected channel passes without it.
    if (f.expectedHelperVersion == "8" && !f.expectedRunningChannel.empty()) {
        if (::geteuid() != 0) fatal("проверка прежнего закрытого списка доступна только root");
        auto cfg = loadConfig(platform::hostPath(std::string(kInstalledServiceDir) + "/channels.json"));
        if (!cfg) fatal(cfg.error().message);
        legacy = std::move(*cfg);
    }
    if (auto st = checkMigrationHealth(f.expectedHelperVersion, f.expectedRunningChannel, legacy, *res); !st)
        fatal(st.error().message);

    if (!f.expectedHelperSHA256.empty()) {
        auto sum = fileSHA256Hex(platform::hostPath(std::string(kInstalledServiceDir) + "/helper"));
        if (!sum) fatal(sum.error().message);
        if (*sum != f.expectedHelperSHA256) fatal("прежний помощник изменился");
    }
    return 0;
}

}  // namespace velor
