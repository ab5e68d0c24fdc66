// transaction.sh: the lab header (who is at the console, the lock, the staged
// bundle checked against the manifest, the checker copy, the state checks,
// the old service healthy), then the install script rendered for the staged
// bundle with the migration's changes, under the migration's own rollback.
#include "buildinfo/settings.h"
#include "helper/paths.h"
#include "helper/update/install_script.h"
#include "helper/update/migration.h"
#include "helper/update/migration_transaction.h"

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

// transaction.sh's own pieces. The lab header runs first, before the install
// script's variables; each of its pieces ends the script on a failed check.

// Who is at the console, and none of the paths the migration replaces is a link.
constexpr std::string_view kMigrationOwnerCheck = R"sh(velor_uid=@uid@
velor_console=@/dev/console@
velor_app=@app@
velor_lock=@lock@
velor_app_stage_dir=
velor_app_backup_dir=
velor_check_dir=
velor_checker=
owner_present() {
	[ "$(@/usr/bin/stat@ -f %u "$velor_console")" = "$velor_uid" ]
}
if ! owner_present; then
	echo 'владелец Mac сменился; миграция остановлена' >&2
	exit 1
fi
for velor_path in @tools_dir@ @plist_file@ @helper_dir@ "$velor_app"; do
	if [ -L "$velor_path" ]; then
		echo 'путь миграции не может быть ссылкой' >&2
		exit 1
	fi
done
)sh";

// One migration at a time; until the install script's rollback takes over,
// the header's own exit removes its folders and the lock.
constexpr std::string_view kMigrationLockAndFolders = R"sh(@/bin/mkdir@ -p @tools_dir@
if ! @/bin/mkdir@ "$velor_lock" 2>/dev/null; then
	echo 'Другая миграция уже выполняется или требует проверки' >&2
	exit 1
fi
velor_header_exit() {
	velor_status=$?
	trap - EXIT
	[ -z "$velor_app_stage_dir" ] || @/bin/rm@ -rf "$velor_app_stage_dir"
	[ -z "$velor_check_dir" ] || @/bin/rm@ -rf "$velor_check_dir"
	@/bin/rmdir@ "$velor_lock" 2>/dev/null
	exit "$velor_status"
}
trap velor_header_exit EXIT
trap 'exit 1' HUP INT TERM
velor_app_saved=0
velor_app_installed=0
velor_old_quit=0
velor_app_stage_dir=$(@/usr/bin/mktemp@ -d @app_stage_template@)
velor_app_backup_dir=$(@/usr/bin/mktemp@ -d @app_backup_template@)
velor_check_dir=$(@/usr/bin/mktemp@ -d @check_template@)
)sh";

// The new bundle staged as root's and checked against the manifest and the
// signing team.
constexpr std::string_view kMigrationStagedBundle = R"sh(@/bin/cp@ -R @bundle@ @staged@
if [ -L @staged@ ] || [ ! -d @staged@ ]; then
	echo 'Неверный корень пакета миграции' >&2
	exit 1
fi
@/usr/sbin/chown@ root:wheel "$velor_app_stage_dir" "$velor_app_backup_dir" "$velor_check_dir"
@/bin/chmod@ 700 "$velor_app_stage_dir" "$velor_app_backup_dir" "$velor_check_dir"
@/usr/bin/python3@ -c @manifest_check_program@ @staged@ @manifest@
@/usr/sbin/chown@ -R root:wheel @staged@
@/usr/bin/codesign@ --verify --deep --strict -R @signing_requirement@ @staged@
)sh";

// The staged helper's copy that runs every later check and action, and the
// staged bootstrap checked by it.
constexpr std::string_view kMigrationChecker = R"sh(@/bin/cp@ @staged_exe@ "$velor_check_dir/helper"
@/bin/chmod@ 711 "$velor_check_dir"
@/bin/chmod@ 755 "$velor_check_dir/helper"
velor_checker="$velor_check_dir/helper"
"$velor_checker" -verify-bootstrap @staged_resources@
)sh";

// phase and recover_window ask the owner's windows through the coordinator or
// the owner action; healthy asks the running service for a version and a
// channel (the old one's digest with version 8).
constexpr std::string_view kMigrationFunctions = R"sh(phase() {
	owner_present || return 1
	"$velor_checker" -migration-phase "$1" -migration-socket @socket@ -migration-nonce @nonce@ -migration-uid "$velor_uid"
}
recover_window() {
	owner_present || return 1
	"$velor_checker" -migration-owner-action "$1" -migration-uid "$velor_uid"
}
healthy() {
	velor_expected_sha=
	[ "$1" != 8 ] || velor_expected_sha=@old_helper_sha@
	velor_health_try=0
	while [ "$velor_health_try" -lt @health_tries@ ]; do
		if "$velor_checker" -daemon-health -expected-helper-version "$1" -expected-running-channel "$2" -expected-console-uid "$velor_uid" -expected-helper-sha256 "$velor_expected_sha" >/dev/null 2>&1; then
			return 0
		fi
		@/bin/sleep@ 0.25
		velor_health_try=$((velor_health_try + 1))
	done
	return 1
}
)sh";

// Protected mode off, the owner's autoconnect on, and the old service healthy
// on the lab channel.
constexpr std::string_view kMigrationStateChecks =
    R"sh(@/usr/bin/python3@ -c @protection_check_program@ @protection_state@
@/usr/bin/python3@ -c @owner_state_check_program@ @state_path@
if ! healthy 8 @id@; then
	echo 'прежний помощник не подтвердил прежний канал' >&2
	exit 1
fi
"$velor_checker" -migration-service-action print >/dev/null
)sh";

// The rollback of the migration in place of the installation's: the new
// windows closed, the application and the service put back, the old windows
// opened and checked. A job that never started cannot be booted out; what
// counts is that the old service answers again.
constexpr std::string_view kMigrationRollbackHead = R"sh(
cleanup() {
	velor_status=$?
	set +e
	trap - EXIT HUP INT TERM
	velor_recovery_failed=0
	if [ "$velor_success" != 1 ]; then
		[ "$velor_status" -ne 0 ] || velor_status=1
		if [ "$velor_old_quit" = 1 ]; then
			phase quit-new || recover_window quit-new || velor_recovery_failed=1
		fi
		if [ "$velor_app_installed" = 1 ] && [ ! -e @failed_app@ ]; then
			@/bin/mv@ "$velor_app" @failed_app@ || velor_recovery_failed=1
		fi
		if [ "$velor_app_saved" = 1 ] && [ ! -e "$velor_app" ]; then
			@/bin/mv@ @saved_app@ "$velor_app" || velor_recovery_failed=1
		fi
		if [ "$velor_new_installed" = 1 ]; then
			"$velor_checker" -migration-service-action bootout >/dev/null 2>&1
			if [ ! -e "$velor_stage_dir" ]; then
				@/bin/mv@ "$velor_helper_dir" "$velor_stage_dir" || velor_recovery_failed=1
			fi
		fi
		if [ "$velor_old_saved" = 1 ] && [ ! -e "$velor_helper_dir" ]; then
			@/bin/mv@ "$velor_backup_dir/resources" "$velor_helper_dir" || velor_recovery_failed=1
		fi
		if [ "$velor_old_stopped" = 1 ]; then
			velor_sum=$(@/usr/bin/shasum@ -a 256 "$velor_helper_dir/helper" 2>/dev/null)
			if [ "${velor_sum%% *}" = @old_helper_sha@ ]; then
				@/bin/cp@ -p "$velor_backup_dir/launchd.plist" "$velor_plist" || velor_recovery_failed=1
				if ! "$velor_checker" -daemon-health -expected-helper-version 8 >/dev/null 2>&1; then
					"$velor_checker" -migration-service-action bootstrap >/dev/null 2>&1 || velor_recovery_failed=1
				fi
			else
				velor_recovery_failed=1
			fi
		fi
		if [ "$velor_old_quit" = 1 ]; then
			if { phase open-old || recover_window open-old; } && healthy 8 @id@ && [ "$velor_recovery_failed" = 0 ]; then
				echo 'Прежнее окно, помощник и соединение восстановлены' >&2
			else
				velor_recovery_failed=1
				echo 'Не удалось подтвердить восстановление прежнего соединения; требуется владелец' >&2
			fi
		fi
	fi
)sh";

// The stage folders go only when everything came back; the backups always stay.
constexpr std::string_view kMigrationRollbackTail = R"sh(	if [ "$velor_recovery_failed" = 0 ]; then
		[ -z "$velor_stage_dir" ] || @/bin/rm@ -rf "$velor_stage_dir"
		[ -z "$velor_app_stage_dir" ] || @/bin/rm@ -rf "$velor_app_stage_dir"
	else
		echo "Резервные копии сохранены: $velor_backup_dir $velor_app_backup_dir $velor_app_stage_dir" >&2
	fi
	[ -z "$velor_check_dir" ] || @/bin/rm@ -rf "$velor_check_dir"
	@/bin/rmdir@ "$velor_lock" 2>/dev/null
	exit "$velor_status"
}

)sh";

// The whole lab channel the same in both lists, then the installation's id check.
constexpr std::string_view kMigrationChannelCheck =
    R"sh(@/usr/bin/python3@ -c @same_channel_program@ "$velor_helper_dir/channels.json" @legacy_index@ @id@ "$velor_stage_dir/channels.json"
@/usr/bin/python3@ -c @legacy_check_program@ "$velor_helper_dir/channels.json" @legacy_index@ @id@ "$velor_stage_dir/channels.json"
)sh";

// The old service is running (the header saw it healthy): its windows go
// first, then it is stopped whatever launchctl said before.
constexpr std::string_view kMigrationStopOld = R"sh(owner_present
healthy 8 @id@
velor_old_quit=1
phase quit-old
@old_service_stop@)sh";

// The application swapped, the new windows opened, and the new service
// healthy on the lab channel.
constexpr std::string_view kMigrationFinish = R"sh(owner_present
if [ -L "$velor_app" ] || [ ! -d "$velor_app" ]; then
	echo 'установленное приложение не найдено' >&2
	exit 1
fi
@/bin/mv@ "$velor_app" @saved_app@
velor_app_saved=1
@/bin/mv@ @staged@ "$velor_app"
velor_app_installed=1
phase open-new
if ! healthy 10 @id@; then
	echo 'новый помощник не восстановил прежний канал' >&2
	exit 1
fi
velor_success=1
)sh";

}  // namespace

std::string_view manifestCheckProgram() { return kManifestCheckProgram; }
std::string_view protectionCheckProgram() { return kProtectionCheckProgram; }
std::string_view ownerStateCheckProgram() { return kOwnerStateCheckProgram; }

std::string migrationRootCommand(std::string_view root, const std::string& scriptPath, const std::string& digest) {
    return rootScriptCommand(root, scriptPath, digest, kMigrationScriptTemplate, "transaction.sh",
                             "сценарий миграции не скопирован",
                             "сценарий миграции изменился после записи; миграция остановлена");
}

Result<std::string> renderSystemMigration(std::string_view root, const migrationSpec& spec) {
    const scriptPaths p(root);
    // The staged bundle and what the installation takes from it, each a
    // double-quoted expansion of the stage folder.
    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string staged = "$velor_app_stage_dir/" + std::string(kMigrationBundleName);

    installScriptSources src;
    src.exe = quoted(staged + "/Contents/Resources/helper");
    src.netcore = quoted(staged + "/Contents/Resources/netcore");
    src.channels = quoted(staged + "/Contents/Resources/channels.json");
    src.healthExe = "\"$velor_checker\"";
    src.service = [](const std::string& action) { return "\"$velor_checker\" -migration-service-action " + action; };
    auto install = renderHelperInstallScript(root, src, helperLaunchPlist(root), spec.Index, spec.ID);
    if (!install) return install.error();
    auto stop = oldServiceStop(root, src.service, "");
    if (!stop) return stop.error();
    helperInstallScript& s = *install;

    std::string ownerCheck, lockAndFolders, stagedBundle, checker, functions, stateChecks;
    const std::vector<scriptSlot> values = {
        {"uid", shellQuote(std::to_string(spec.UID))},
        {"app", p.at(kMigrationApplication)},
        {"lock", p.at(kMigrationLock)},
        {"tools_dir", p.at(kPrivilegedToolsDir)},
        {"plist_file", shellQuote(helperPlistPath(root))},
        {"helper_dir", p.at(kInstalledServiceDir)},
        {"app_stage_template", p.at(kAppStageTemplate)},
        {"app_backup_template", p.at(kAppBackupTemplate)},
        {"check_template", p.at(kCheckTemplate)},
        {"bundle", shellQuote(spec.Bundle)},
        {"staged", quoted(staged)},
        {"staged_exe", src.exe},
        {"staged_resources", quoted(staged + "/Contents/Resources")},
        {"failed_app", quoted("$velor_app_stage_dir/failed-" + std::string(kMigrationBundleName))},
        {"saved_app", quoted("$velor_app_backup_dir/" + std::string(kMigrationBundleName))},
        {"manifest_check_program", shellQuote(kManifestCheckProgram)},
        {"manifest", shellQuote(spec.Manifest)},
        {"signing_requirement", shellQuote(signingRequirement())},
        {"socket", shellQuote(spec.Socket)},
        {"nonce", shellQuote(spec.Nonce)},
        {"old_helper_sha", shellQuote(spec.OldHelperSHA)},
        {"health_tries", std::to_string(kHealthTries)},
        {"protection_check_program", shellQuote(kProtectionCheckProgram)},
        {"protection_state", p.at(kProtectionState)},
        {"owner_state_check_program", shellQuote(kOwnerStateCheckProgram)},
        {"state_path", shellQuote(spec.StatePath)},
        {"id", shellQuote(spec.ID)},
        {"legacy_index", std::to_string(spec.Index)},
        {"same_channel_program", shellQuote(kSameChannelProgram)},
        {"legacy_check_program", shellQuote(legacyChannelCheckProgram())},
        {"old_service_stop", std::move(*stop)},
    };
    const std::vector<scriptPiece> pieces = {
        {&ownerCheck, kMigrationOwnerCheck},
        {&lockAndFolders, kMigrationLockAndFolders},
        {&stagedBundle, kMigrationStagedBundle},
        {&checker, kMigrationChecker},
        {&functions, kMigrationFunctions},
        {&stateChecks, kMigrationStateChecks},
        {&s.rollbackHead, kMigrationRollbackHead},
        {&s.rollbackTail, kMigrationRollbackTail},
        {&s.legacyCheck, kMigrationChannelCheck},
        {&s.stopOld, kMigrationStopOld},
        {&s.finish, kMigrationFinish},
    };
    if (Status filled = fillScript(root, values, pieces); !filled) return filled.error();

    return s.shebang + ownerCheck + lockAndFolders + stagedBundle + checker + functions + stateChecks + s.prologue +
           s.afterFlags + s.rollbackHead + s.rollbackTail + s.installHead + s.afterSelfTest + s.legacyCheck +
           s.writePlist + s.stopOld + s.replaceService + s.health + s.finish;
}

}  // namespace velor
