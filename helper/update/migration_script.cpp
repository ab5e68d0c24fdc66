// transaction.sh: the lab header (who is at the console, the lock, the staged
// bundle checked against the manifest, the checker copy, the state checks,
// the old service healthy), then the install script rendered for the staged
// bundle with the migration's changes, under the migration's own rollback.
#include "buildinfo/settings.h"
#include "helper/paths.h"
#include "helper/update/install_script.h"
#include "helper/update/migration.h"
#include "helper/update/migration_transaction.h"
#include "platform/platform.h"

namespace velor {

namespace {

inline constexpr const char* kMigrationLock = "/Library/PrivilegedHelperTools/.Velor-migration.lock";
inline constexpr const char* kAppStageTemplate = "/Applications/.Velor-migration-stage.XXXXXX";
inline constexpr const char* kAppBackupTemplate = "/Applications/.Velor-migration-backup.XXXXXX";
inline constexpr const char* kCheckTemplate = "/Library/PrivilegedHelperTools/.Velor-migration-check.XXXXXX";
inline constexpr const char* kMigrationScriptTemplate = "/Library/PrivilegedHelperTools/.Velor-migration-script.XXXXXX";
inline constexpr const char* kProtectionState = "/Library/Application Support/Velor/protection.json";

// /bin/sh has no clock: 12 s of tries 0.25 s apart.
constexpr int kHealthTries = 48;

// Checks the staged bundle against the manifest (argv 2, one JSON object) and
// sets its modes; nothing is followed, anything but folders and regular files
// stops it.
constexpr const char* kManifestCheckProgram =
    "import hashlib, json, os, stat, sys\n"
    "root, manifest = sys.argv[1], json.loads(sys.argv[2])\n"
    "if not stat.S_ISDIR(os.lstat(root).st_mode):\n"
    "    sys.exit(\"Неверный корень пакета миграции\")\n"
    "os.chmod(root, 0o755)\n"
    "found = {}\n"
    "def walk(folder, rel):\n"
    "    for name in sorted(os.listdir(folder)):\n"
    "        path = os.path.join(folder, name)\n"
    "        key = rel + name\n"
    "        mode = os.lstat(path).st_mode\n"
    "        if stat.S_ISDIR(mode):\n"
    "            os.chmod(path, 0o755)\n"
    "            walk(path, key + \"/\")\n"
    "        elif stat.S_ISREG(mode):\n"
    "            os.chmod(path, 0o755 if mode & 0o111 else 0o644)\n"
    "            digest = hashlib.sha256()\n"
    "            with open(path, \"rb\") as f:\n"
    "                for block in iter(lambda: f.read(1 << 20), b\"\"):\n"
    "                    digest.update(block)\n"
    "            found[key] = digest.hexdigest()\n"
    "        else:\n"
    "            sys.exit(\"Необычный файл в пакете миграции\")\n"
    "walk(root, \"\")\n"
    "if found != manifest:\n"
    "    sys.exit(\"Пакет изменился после проверки; миграция остановлена\")\n";

// Protected mode must be off: the migration does not carry it.
constexpr const char* kProtectionCheckProgram =
    "import json, os, sys\n"
    "path = sys.argv[1]\n"
    "if os.path.islink(path):\n"
    "    sys.exit(\"Неверный путь состояния защиты\")\n"
    "if os.path.exists(path):\n"
    "    with open(path, encoding=\"utf-8\") as f:\n"
    "        data = json.loads(f.read(1 << 20))\n"
    "    if any(data.get(key) for key in (\"enabled\", \"armed\", \"token\")):\n"
    "        sys.exit(\"Сначала отдельно выключите защищённый режим; миграция остановлена\")\n";

// The owner's state, read without following a link and without waiting on
// anything that is not a regular file.
constexpr const char* kOwnerStateCheckProgram =
    "import json, os, stat, sys\n"
    "state = sys.argv[1]\n"
    "if os.path.lexists(os.path.join(os.path.dirname(state), \"center-enabled\")):\n"
    "    sys.exit(\"Устройство уже связано с центром; лабораторная миграция остановлена\")\n"
    "on = False\n"
    "try:\n"
    "    fd = os.open(state, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)\n"
    "    with os.fdopen(fd, \"rb\") as f:\n"
    "        if stat.S_ISREG(os.fstat(f.fileno()).st_mode):\n"
    "            on = json.loads(f.read(1 << 20).decode(\"utf-8\")).get(\"autoconnect\") is True\n"
    "except Exception:\n"
    "    on = False\n"
    "if not on:\n"
    "    sys.exit(\"Автоматическое подключение выключено; миграция остановлена\")\n";

// The whole channel at the index must be the same in both lists, then the id
// check of every installation.
constexpr const char* kSameChannelProgram =
    "import json, sys\n"
    "installed, index, expected, staged = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]\n"
    "def channels(path):\n"
    "    with open(path, encoding=\"utf-8\") as f:\n"
    "        return json.load(f).get(\"channels\") or []\n"
    "try:\n"
    "    old, new = channels(installed), channels(staged)\n"
    "    same = index < len(old) and index < len(new) and old[index] == new[index]\n"
    "except Exception:\n"
    "    same = False\n"
    "if not same:\n"
    "    sys.exit(\"Прежний канал изменился; миграция остановлена\")\n";

}  // namespace

std::string_view manifestCheckProgram() { return kManifestCheckProgram; }
std::string_view protectionCheckProgram() { return kProtectionCheckProgram; }
std::string_view ownerStateCheckProgram() { return kOwnerStateCheckProgram; }

std::string migrationRootCommand(std::string_view root, const std::string& scriptPath, const std::string& digest) {
    return rootScriptCommand(root, scriptPath, digest, kMigrationScriptTemplate, "transaction.sh",
                             "сценарий миграции не скопирован",
                             "сценарий миграции изменился после записи; миграция остановлена");
}

std::string renderSystemMigration(std::string_view root, const migrationSpec& spec) {
    auto at = [&](std::string_view fixed) { return shellQuote(platform::underRoot(root, fixed)); };
    const std::string mv = at("/bin/mv"), rm = at("/bin/rm"), cp = at("/bin/cp"), chmod = at("/bin/chmod"),
                      chown = at("/usr/sbin/chown"), mktemp = at("/usr/bin/mktemp"), python = at("/usr/bin/python3"),
                      sleep = at("/bin/sleep");
    const std::string staged = "\"$velor_app_stage_dir/" + std::string(kMigrationBundleName) + "\"";
    const std::string failedApp = "\"$velor_app_stage_dir/failed-" + std::string(kMigrationBundleName) + "\"";
    const std::string savedApp = "\"$velor_app_backup_dir/" + std::string(kMigrationBundleName) + "\"";
    const std::string index = std::to_string(spec.Index);
    const std::string id = shellQuote(spec.ID);

    installScriptSources src;
    src.exe = "\"$velor_app_stage_dir/" + std::string(kMigrationBundleName) + "/Contents/Resources/helper\"";
    src.netcore = "\"$velor_app_stage_dir/" + std::string(kMigrationBundleName) + "/Contents/Resources/netcore\"";
    src.channels = "\"$velor_app_stage_dir/" + std::string(kMigrationBundleName) + "/Contents/Resources/channels.json\"";
    src.healthExe = "\"$velor_checker\"";
    src.service = [](const std::string& action) { return "\"$velor_checker\" -migration-service-action " + action; };
    helperInstallScript s = renderHelperInstallScript(root, src, helperLaunchPlist(root), spec.Index, spec.ID);

    std::string header =
        "velor_uid=" + shellQuote(std::to_string(spec.UID)) + "\n"
        "velor_console=" + at("/dev/console") + "\n"
        "velor_app=" + at(kMigrationApplication) + "\n"
        "velor_lock=" + at(kMigrationLock) + "\n"
        "velor_app_stage_dir=\n"
        "velor_app_backup_dir=\n"
        "velor_check_dir=\n"
        "velor_checker=\n"
        "owner_present() {\n"
        "\t[ \"$(" + at("/usr/bin/stat") + " -f %u \"$velor_console\")\" = \"$velor_uid\" ]\n"
        "}\n"
        "if ! owner_present; then\n"
        "\techo 'владелец Mac сменился; миграция остановлена' >&2\n"
        "\texit 1\n"
        "fi\n"
        "for velor_path in " + at(kPrivilegedToolsDir) + " " + shellQuote(helperPlistPath(root)) + " " +
        at(kInstalledServiceDir) + " \"$velor_app\"; do\n"
        "\tif [ -L \"$velor_path\" ]; then\n"
        "\t\techo 'путь миграции не может быть ссылкой' >&2\n"
        "\t\texit 1\n"
        "\tfi\n"
        "done\n" +
        at("/bin/mkdir") + " -p " + at(kPrivilegedToolsDir) + "\n"
        "if ! " + at("/bin/mkdir") + " \"$velor_lock\" 2>/dev/null; then\n"
        "\techo 'Другая миграция уже выполняется или требует проверки' >&2\n"
        "\texit 1\n"
        "fi\n"
        "velor_header_exit() {\n"
        "\tvelor_status=$?\n"
        "\ttrap - EXIT\n"
        "\t[ -z \"$velor_app_stage_dir\" ] || " + rm + " -rf \"$velor_app_stage_dir\"\n"
        "\t[ -z \"$velor_check_dir\" ] || " + rm + " -rf \"$velor_check_dir\"\n"
        "\t" + at("/bin/rmdir") + " \"$velor_lock\" 2>/dev/null\n"
        "\texit \"$velor_status\"\n"
        "}\n"
        "trap velor_header_exit EXIT\n"
        "trap 'exit 1' HUP INT TERM\n"
        "velor_app_saved=0\n"
        "velor_app_installed=0\n"
        "velor_old_quit=0\n"
        "velor_app_stage_dir=$(" + mktemp + " -d " + at(kAppStageTemplate) + ")\n"
        "velor_app_backup_dir=$(" + mktemp + " -d " + at(kAppBackupTemplate) + ")\n"
        "velor_check_dir=$(" + mktemp + " -d " + at(kCheckTemplate) + ")\n" +
        cp + " -R " + shellQuote(spec.Bundle) + " " + staged + "\n"
        "if [ -L " + staged + " ] || [ ! -d " + staged + " ]; then\n"
        "\techo 'Неверный корень пакета миграции' >&2\n"
        "\texit 1\n"
        "fi\n" +
        chown + " root:wheel \"$velor_app_stage_dir\" \"$velor_app_backup_dir\" \"$velor_check_dir\"\n" +
        chmod + " 700 \"$velor_app_stage_dir\" \"$velor_app_backup_dir\" \"$velor_check_dir\"\n" +
        python + " -c " + shellQuote(kManifestCheckProgram) + " " + staged + " " + shellQuote(spec.Manifest) + "\n" +
        chown + " -R root:wheel " + staged + "\n" +
        at("/usr/bin/codesign") + " --verify --deep --strict -R " + shellQuote(signingRequirement()) + " " + staged + "\n" +
        cp + " " + staged.substr(0, staged.size() - 1) + "/Contents/Resources/helper\" \"$velor_check_dir/helper\"\n" +
        chmod + " 711 \"$velor_check_dir\"\n" +
        chmod + " 755 \"$velor_check_dir/helper\"\n"
        "velor_checker=\"$velor_check_dir/helper\"\n"
        "\"$velor_checker\" -verify-bootstrap " + staged.substr(0, staged.size() - 1) + "/Contents/Resources\"\n"
        "phase() {\n"
        "\towner_present || return 1\n"
        "\t\"$velor_checker\" -migration-phase \"$1\" -migration-socket " + shellQuote(spec.Socket) +
        " -migration-nonce " + shellQuote(spec.Nonce) + " -migration-uid \"$velor_uid\"\n"
        "}\n"
        "recover_window() {\n"
        "\towner_present || return 1\n"
        "\t\"$velor_checker\" -migration-owner-action \"$1\" -migration-uid \"$velor_uid\"\n"
        "}\n"
        "healthy() {\n"
        "\tvelor_expected_sha=\n"
        "\t[ \"$1\" != 8 ] || velor_expected_sha=" + shellQuote(spec.OldHelperSHA) + "\n"
        "\tvelor_health_try=0\n"
        "\twhile [ \"$velor_health_try\" -lt " + std::to_string(kHealthTries) + " ]; do\n"
        "\t\tif \"$velor_checker\" -daemon-health -expected-helper-version \"$1\" -expected-running-channel \"$2\" "
        "-expected-console-uid \"$velor_uid\" -expected-helper-sha256 \"$velor_expected_sha\" >/dev/null 2>&1; then\n"
        "\t\t\treturn 0\n"
        "\t\tfi\n"
        "\t\t" + sleep + " 0.25\n"
        "\t\tvelor_health_try=$((velor_health_try + 1))\n"
        "\tdone\n"
        "\treturn 1\n"
        "}\n" +
        python + " -c " + shellQuote(kProtectionCheckProgram) + " " + at(kProtectionState) + "\n" +
        python + " -c " + shellQuote(kOwnerStateCheckProgram) + " " + shellQuote(spec.StatePath) + "\n"
        "if ! healthy 8 " + id + "; then\n"
        "\techo 'прежний помощник не подтвердил прежний канал' >&2\n"
        "\texit 1\n"
        "fi\n"
        "\"$velor_checker\" -migration-service-action print >/dev/null\n";

    // The rollback of the migration in place of the installation's.
    s.rollbackHead =
        "\n"
        "cleanup() {\n"
        "\tvelor_status=$?\n"
        "\tset +e\n"
        "\ttrap - EXIT HUP INT TERM\n"
        "\tvelor_recovery_failed=0\n"
        "\tif [ \"$velor_success\" != 1 ]; then\n"
        "\t\t[ \"$velor_status\" -ne 0 ] || velor_status=1\n"
        "\t\tif [ \"$velor_old_quit\" = 1 ]; then\n"
        "\t\t\tphase quit-new || recover_window quit-new || velor_recovery_failed=1\n"
        "\t\tfi\n"
        "\t\tif [ \"$velor_app_installed\" = 1 ] && [ ! -e " + failedApp + " ]; then\n"
        "\t\t\t" + mv + " \"$velor_app\" " + failedApp + " || velor_recovery_failed=1\n"
        "\t\tfi\n"
        "\t\tif [ \"$velor_app_saved\" = 1 ] && [ ! -e \"$velor_app\" ]; then\n"
        "\t\t\t" + mv + " " + savedApp + " \"$velor_app\" || velor_recovery_failed=1\n"
        "\t\tfi\n"
        // A job that never started cannot be booted out; what counts is that
        // the old service answers again below.
        "\t\tif [ \"$velor_new_installed\" = 1 ]; then\n"
        "\t\t\t\"$velor_checker\" -migration-service-action bootout >/dev/null 2>&1\n"
        "\t\t\tif [ ! -e \"$velor_stage_dir\" ]; then\n"
        "\t\t\t\t" + mv + " \"$velor_helper_dir\" \"$velor_stage_dir\" || velor_recovery_failed=1\n"
        "\t\t\tfi\n"
        "\t\tfi\n"
        "\t\tif [ \"$velor_old_saved\" = 1 ] && [ ! -e \"$velor_helper_dir\" ]; then\n"
        "\t\t\t" + mv + " \"$velor_backup_dir/resources\" \"$velor_helper_dir\" || velor_recovery_failed=1\n"
        "\t\tfi\n"
        "\t\tif [ \"$velor_old_stopped\" = 1 ]; then\n"
        "\t\t\tvelor_sum=$(" + at("/usr/bin/shasum") + " -a 256 \"$velor_helper_dir/helper\" 2>/dev/null)\n"
        "\t\t\tif [ \"${velor_sum%% *}\" = " + shellQuote(spec.OldHelperSHA) + " ]; then\n"
        "\t\t\t\t" + cp + " -p \"$velor_backup_dir/launchd.plist\" \"$velor_plist\" || velor_recovery_failed=1\n"
        "\t\t\t\tif ! \"$velor_checker\" -daemon-health -expected-helper-version 8 >/dev/null 2>&1; then\n"
        "\t\t\t\t\t\"$velor_checker\" -migration-service-action bootstrap >/dev/null 2>&1 || velor_recovery_failed=1\n"
        "\t\t\t\tfi\n"
        "\t\t\telse\n"
        "\t\t\t\tvelor_recovery_failed=1\n"
        "\t\t\tfi\n"
        "\t\tfi\n"
        "\t\tif [ \"$velor_old_quit\" = 1 ]; then\n"
        "\t\t\tif { phase open-old || recover_window open-old; } && healthy 8 " + id +
        " && [ \"$velor_recovery_failed\" = 0 ]; then\n"
        "\t\t\t\techo 'Прежнее окно, помощник и соединение восстановлены' >&2\n"
        "\t\t\telse\n"
        "\t\t\t\tvelor_recovery_failed=1\n"
        "\t\t\t\techo 'Не удалось подтвердить восстановление прежнего соединения; требуется владелец' >&2\n"
        "\t\t\tfi\n"
        "\t\tfi\n"
        "\tfi\n";
    s.rollbackOnFailure.clear();
    s.rollbackUndo.clear();
    s.rollbackAtEnd.clear();
    s.rollbackTail =
        "\tif [ \"$velor_recovery_failed\" = 0 ]; then\n"
        "\t\t[ -z \"$velor_stage_dir\" ] || " + rm + " -rf \"$velor_stage_dir\"\n"
        "\t\t[ -z \"$velor_app_stage_dir\" ] || " + rm + " -rf \"$velor_app_stage_dir\"\n"
        "\telse\n"
        "\t\techo \"Резервные копии сохранены: $velor_backup_dir $velor_app_backup_dir $velor_app_stage_dir\" >&2\n"
        "\tfi\n"
        "\t[ -z \"$velor_check_dir\" ] || " + rm + " -rf \"$velor_check_dir\"\n"
        "\t" + at("/bin/rmdir") + " \"$velor_lock\" 2>/dev/null\n"
        "\texit \"$velor_status\"\n"
        "}\n"
        "\n";

    s.legacyCheck = python + " -c " + shellQuote(kSameChannelProgram) + " \"$velor_helper_dir/channels.json\" " + index +
                    " " + id + " \"$velor_stage_dir/channels.json\"\n" + python + " -c " +
                    shellQuote(legacyChannelCheckProgram()) + " \"$velor_helper_dir/channels.json\" " + index + " " + id +
                    " \"$velor_stage_dir/channels.json\"\n";

    // The old service is running (the header saw it healthy): its windows go
    // first, then it is stopped whatever launchctl said before.
    s.stopOld = "owner_present\n"
                "healthy 8 " + id + "\n"
                "velor_old_quit=1\n"
                "phase quit-old\n" + oldServiceStop(root, src.service, "");

    s.finish = "owner_present\n"
               "if [ -L \"$velor_app\" ] || [ ! -d \"$velor_app\" ]; then\n"
               "\techo 'установленное приложение не найдено' >&2\n"
               "\texit 1\n"
               "fi\n" +
               mv + " \"$velor_app\" " + savedApp + "\n"
               "velor_app_saved=1\n" +
               mv + " " + staged + " \"$velor_app\"\n"
               "velor_app_installed=1\n"
               "phase open-new\n"
               "if ! healthy 10 " + id + "; then\n"
               "\techo 'новый помощник не восстановил прежний канал' >&2\n"
               "\texit 1\n"
               "fi\n"
               "velor_success=1\n";

    return s.shebang + header + s.prologue + s.afterFlags + s.rollbackHead + s.rollbackTail + s.installHead +
           s.afterSelfTest + s.legacyCheck + s.writePlist + s.stopOld + s.replaceService + s.health + s.finish;
}

}  // namespace velor
