#!/bin/sh
set -e
velor_uid='501'
velor_console='/tmp/it'"'"'s a root/dev/console'
velor_app='/tmp/it'"'"'s a root/Applications/Велор.app'
velor_lock='/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-migration.lock'
velor_app_stage_dir=
velor_app_backup_dir=
velor_check_dir=
velor_checker=
owner_present() {
	[ "$('/tmp/it'"'"'s a root/usr/bin/stat' -f %u "$velor_console")" = "$velor_uid" ]
}
if ! owner_present; then
	echo 'владелец Mac сменился; миграция остановлена' >&2
	exit 1
fi
for velor_path in '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools' '/tmp/it'"'"'s a root/Library/LaunchDaemons/com.mossbanker.velor.plist' '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/Velor' "$velor_app"; do
	if [ -L "$velor_path" ]; then
		echo 'путь миграции не может быть ссылкой' >&2
		exit 1
	fi
done
'/tmp/it'"'"'s a root/bin/mkdir' -p '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools'
if ! '/tmp/it'"'"'s a root/bin/mkdir' "$velor_lock" 2>/dev/null; then
	echo 'Другая миграция уже выполняется или требует проверки' >&2
	exit 1
fi
velor_header_exit() {
	velor_status=$?
	trap - EXIT
	[ -z "$velor_app_stage_dir" ] || '/tmp/it'"'"'s a root/bin/rm' -rf "$velor_app_stage_dir"
	[ -z "$velor_check_dir" ] || '/tmp/it'"'"'s a root/bin/rm' -rf "$velor_check_dir"
	'/tmp/it'"'"'s a root/bin/rmdir' "$velor_lock" 2>/dev/null
	exit "$velor_status"
}
trap velor_header_exit EXIT
trap 'exit 1' HUP INT TERM
velor_app_saved=0
velor_app_installed=0
velor_old_quit=0
velor_app_stage_dir=$('/tmp/it'"'"'s a root/usr/bin/mktemp' -d '/tmp/it'"'"'s a root/Applications/.Velor-migration-stage.XXXXXX')
velor_app_backup_dir=$('/tmp/it'"'"'s a root/usr/bin/mktemp' -d '/tmp/it'"'"'s a root/Applications/.Velor-migration-backup.XXXXXX')
velor_check_dir=$('/tmp/it'"'"'s a root/usr/bin/mktemp' -d '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-migration-check.XXXXXX')
'/tmp/it'"'"'s a root/bin/cp' -R '/Users/o'"'"'neil/$(touch x) `y`/Велор.app' "$velor_app_stage_dir/Велор.app"
if [ -L "$velor_app_stage_dir/Велор.app" ] || [ ! -d "$velor_app_stage_dir/Велор.app" ]; then
	echo 'Неверный корень пакета миграции' >&2
	exit 1
fi
'/tmp/it'"'"'s a root/usr/sbin/chown' root:wheel "$velor_app_stage_dir" "$velor_app_backup_dir" "$velor_check_dir"
'/tmp/it'"'"'s a root/bin/chmod' 700 "$velor_app_stage_dir" "$velor_app_backup_dir" "$velor_check_dir"
'/tmp/it'"'"'s a root/usr/bin/python3' -c 'import hashlib, json, os, stat, sys
root, manifest = sys.argv[1], json.loads(sys.argv[2])
if not stat.S_ISDIR(os.lstat(root).st_mode):
    sys.exit("Неверный корень пакета миграции")
os.chmod(root, 0o755)
found = {}
def walk(folder, rel):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        key = rel + name
        mode = os.lstat(path).st_mode
        if stat.S_ISDIR(mode):
            os.chmod(path, 0o755)
            walk(path, key + "/")
        elif stat.S_ISREG(mode):
            os.chmod(path, 0o755 if mode & 0o111 else 0o644)
            digest = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            found[key] = digest.hexdigest()
        else:
            sys.exit("Необычный файл в пакете миграции")
walk(root, "")
if found != manifest:
    sys.exit("Пакет изменился после проверки; миграция остановлена")
' "$velor_app_stage_dir/Велор.app" '{"c'"'"'d\"e":"3333333333333333333333333333333333333333333333333333333333333333"}'
'/tmp/it'"'"'s a root/usr/sbin/chown' -R root:wheel "$velor_app_stage_dir/Велор.app"
'/tmp/it'"'"'s a root/usr/bin/codesign' --verify --deep --strict -R '=anchor apple generic and certificate leaf[subject.OU] = "TESTTEAM01"' "$velor_app_stage_dir/Велор.app"
'/tmp/it'"'"'s a root/bin/cp' "$velor_app_stage_dir/Велор.app/Contents/Resources/helper" "$velor_check_dir/helper"
'/tmp/it'"'"'s a root/bin/chmod' 711 "$velor_check_dir"
'/tmp/it'"'"'s a root/bin/chmod' 755 "$velor_check_dir/helper"
velor_checker="$velor_check_dir/helper"
"$velor_checker" -verify-bootstrap "$velor_app_stage_dir/Велор.app/Contents/Resources"
phase() {
	owner_present || return 1
	"$velor_checker" -migration-phase "$1" -migration-socket '/Users/o'"'"'neil/Library/Application Support/Velor/.migration-'"'"'q'"'"'/coordinator.sock' -migration-nonce '00000000000000000000000000000000ffffffffffffffffffffffffffffffff' -migration-uid "$velor_uid"
}
recover_window() {
	owner_present || return 1
	"$velor_checker" -migration-owner-action "$1" -migration-uid "$velor_uid"
}
healthy() {
	velor_expected_sha=
	[ "$1" != 8 ] || velor_expected_sha='2222222222222222222222222222222222222222222222222222222222222222'
	velor_health_try=0
	while [ "$velor_health_try" -lt 48 ]; do
		if "$velor_checker" -daemon-health -expected-helper-version "$1" -expected-running-channel "$2" -expected-console-uid "$velor_uid" -expected-helper-sha256 "$velor_expected_sha" >/dev/null 2>&1; then
			return 0
		fi
		'/tmp/it'"'"'s a root/bin/sleep' 0.25
		velor_health_try=$((velor_health_try + 1))
	done
	return 1
}
'/tmp/it'"'"'s a root/usr/bin/python3' -c 'import json, os, sys
path = sys.argv[1]
if os.path.islink(path):
    sys.exit("Неверный путь состояния защиты")
if os.path.exists(path):
    with open(path, encoding="utf-8") as f:
        data = json.loads(f.read(1 << 20))
    if any(data.get(key) for key in ("enabled", "armed", "token")):
        sys.exit("Сначала отдельно выключите защищённый режим; миграция остановлена")
' '/tmp/it'"'"'s a root/Library/Application Support/Velor/protection.json'
'/tmp/it'"'"'s a root/usr/bin/python3' -c 'import json, os, stat, sys
state = sys.argv[1]
if os.path.lexists(os.path.join(os.path.dirname(state), "center-enabled")):
    sys.exit("Устройство уже связано с центром; лабораторная миграция остановлена")
on = False
try:
    fd = os.open(state, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as f:
        if stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            on = json.loads(f.read(1 << 20).decode("utf-8")).get("autoconnect") is True
except Exception:
    on = False
if not on:
    sys.exit("Автоматическое подключение выключено; миграция остановлена")
' '/Users/o'"'"'neil/Library/Application Support/Velor/state.json'
if ! healthy 8 'lab-'"'"'0'"'"' $z'; then
	echo 'прежний помощник не подтвердил прежний канал' >&2
	exit 1
fi
"$velor_checker" -migration-service-action print >/dev/null
velor_helper_dir='/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/Velor'
velor_label='com.mossbanker.velor'
velor_plist='/tmp/it'"'"'s a root/Library/LaunchDaemons/com.mossbanker.velor.plist'
velor_stage_dir=
velor_backup_dir=
velor_old_stopped=0
velor_old_saved=0
velor_new_installed=0
velor_success=0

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
		if [ "$velor_app_installed" = 1 ] && [ ! -e "$velor_app_stage_dir/failed-Велор.app" ]; then
			'/tmp/it'"'"'s a root/bin/mv' "$velor_app" "$velor_app_stage_dir/failed-Велор.app" || velor_recovery_failed=1
		fi
		if [ "$velor_app_saved" = 1 ] && [ ! -e "$velor_app" ]; then
			'/tmp/it'"'"'s a root/bin/mv' "$velor_app_backup_dir/Велор.app" "$velor_app" || velor_recovery_failed=1
		fi
		if [ "$velor_new_installed" = 1 ]; then
			"$velor_checker" -migration-service-action bootout >/dev/null 2>&1
			if [ ! -e "$velor_stage_dir" ]; then
				'/tmp/it'"'"'s a root/bin/mv' "$velor_helper_dir" "$velor_stage_dir" || velor_recovery_failed=1
			fi
		fi
		if [ "$velor_old_saved" = 1 ] && [ ! -e "$velor_helper_dir" ]; then
			'/tmp/it'"'"'s a root/bin/mv' "$velor_backup_dir/resources" "$velor_helper_dir" || velor_recovery_failed=1
		fi
		if [ "$velor_old_stopped" = 1 ]; then
			velor_sum=$('/tmp/it'"'"'s a root/usr/bin/shasum' -a 256 "$velor_helper_dir/helper" 2>/dev/null)
			if [ "${velor_sum%% *}" = '2222222222222222222222222222222222222222222222222222222222222222' ]; then
				'/tmp/it'"'"'s a root/bin/cp' -p "$velor_backup_dir/launchd.plist" "$velor_plist" || velor_recovery_failed=1
				if ! "$velor_checker" -daemon-health -expected-helper-version 8 >/dev/null 2>&1; then
					"$velor_checker" -migration-service-action bootstrap >/dev/null 2>&1 || velor_recovery_failed=1
				fi
			else
				velor_recovery_failed=1
			fi
		fi
		if [ "$velor_old_quit" = 1 ]; then
			if { phase open-old || recover_window open-old; } && healthy 8 'lab-'"'"'0'"'"' $z' && [ "$velor_recovery_failed" = 0 ]; then
				echo 'Прежнее окно, помощник и соединение восстановлены' >&2
			else
				velor_recovery_failed=1
				echo 'Не удалось подтвердить восстановление прежнего соединения; требуется владелец' >&2
			fi
		fi
	fi
	if [ "$velor_recovery_failed" = 0 ]; then
		[ -z "$velor_stage_dir" ] || '/tmp/it'"'"'s a root/bin/rm' -rf "$velor_stage_dir"
		[ -z "$velor_app_stage_dir" ] || '/tmp/it'"'"'s a root/bin/rm' -rf "$velor_app_stage_dir"
	else
		echo "Резервные копии сохранены: $velor_backup_dir $velor_app_backup_dir $velor_app_stage_dir" >&2
	fi
	[ -z "$velor_check_dir" ] || '/tmp/it'"'"'s a root/bin/rm' -rf "$velor_check_dir"
	'/tmp/it'"'"'s a root/bin/rmdir' "$velor_lock" 2>/dev/null
	exit "$velor_status"
}

trap cleanup EXIT
'/tmp/it'"'"'s a root/bin/mkdir' -p '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools'
velor_stage_dir=$('/tmp/it'"'"'s a root/usr/bin/mktemp' -d '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-stage.XXXXXX')
velor_backup_dir=$('/tmp/it'"'"'s a root/usr/bin/mktemp' -d '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-backup.XXXXXX')
'/tmp/it'"'"'s a root/bin/cp' "$velor_app_stage_dir/Велор.app/Contents/Resources/helper" "$velor_stage_dir/helper"
'/tmp/it'"'"'s a root/bin/cp' "$velor_app_stage_dir/Велор.app/Contents/Resources/netcore" "$velor_stage_dir/netcore"
'/tmp/it'"'"'s a root/bin/cp' "$velor_app_stage_dir/Велор.app/Contents/Resources/channels.json" "$velor_stage_dir/channels.json"
'/tmp/it'"'"'s a root/usr/sbin/chown' -R root:wheel "$velor_stage_dir" "$velor_backup_dir"
'/tmp/it'"'"'s a root/bin/chmod' 755 "$velor_stage_dir" "$velor_stage_dir/helper" "$velor_stage_dir/netcore"
'/tmp/it'"'"'s a root/bin/chmod' 600 "$velor_stage_dir/channels.json"
'/tmp/it'"'"'s a root/usr/bin/codesign' --verify --strict -R '=anchor apple generic and certificate leaf[subject.OU] = "TESTTEAM01"' "$velor_stage_dir/helper"
'/tmp/it'"'"'s a root/usr/bin/codesign' --verify --strict -R '=anchor apple generic and certificate leaf[subject.OU] = "TESTTEAM01"' "$velor_stage_dir/netcore"
"$velor_stage_dir/helper" -h >/dev/null 2>&1
'/tmp/it'"'"'s a root/usr/bin/python3' -c 'import json, sys
installed, index, expected, staged = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def channels(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("channels") or []
try:
    old, new = channels(installed), channels(staged)
    same = index < len(old) and index < len(new) and old[index] == new[index]
except Exception:
    same = False
if not same:
    sys.exit("Прежний канал изменился; миграция остановлена")
' "$velor_helper_dir/channels.json" 0 'lab-'"'"'0'"'"' $z' "$velor_stage_dir/channels.json"
'/tmp/it'"'"'s a root/usr/bin/python3' -c 'import json, sys
installed, index, expected, staged = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
for path in (installed, staged):
    try:
        with open(path, encoding="utf-8") as f:
            channels = json.load(f).get("channels") or []
        same = index < len(channels) and channels[index].get("id") == expected
    except Exception:
        same = False
    if not same:
        sys.exit("Активный канал не совпадает со списком; установка остановлена")
' "$velor_helper_dir/channels.json" 0 'lab-'"'"'0'"'"' $z' "$velor_stage_dir/channels.json"
'/tmp/it'"'"'s a root/bin/cat' > "$velor_stage_dir/launchd.plist" <<'VELOR_PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.mossbanker.velor</string>
	<key>ProgramArguments</key>
	<array>
		<string>/tmp/it's a root/Library/PrivilegedHelperTools/Velor/helper</string>
		<string>-daemon</string>
		<string>-defaults</string>
		<string>/tmp/it's a root/Library/PrivilegedHelperTools/Velor/channels.json</string>
		<string>-engine</string>
		<string>/tmp/it's a root/Library/PrivilegedHelperTools/Velor/netcore</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<true/>
	<key>StandardErrorPath</key>
	<string>/tmp/it's a root/Library/Logs/Velor/helper.log</string>
	<key>StandardOutPath</key>
	<string>/tmp/it's a root/Library/Logs/Velor/helper.log</string>
</dict>
</plist>
VELOR_PLIST
'/tmp/it'"'"'s a root/usr/sbin/chown' root:wheel "$velor_stage_dir/launchd.plist"
'/tmp/it'"'"'s a root/bin/chmod' 644 "$velor_stage_dir/launchd.plist"
if [ -f "$velor_plist" ]; then
	'/tmp/it'"'"'s a root/bin/cp' -p "$velor_plist" "$velor_backup_dir/launchd.plist"
fi
owner_present
healthy 8 'lab-'"'"'0'"'"' $z'
velor_old_quit=1
phase quit-old
velor_old_stopped=1
"$velor_checker" -migration-service-action bootout
velor_wait=0
while [ "$velor_wait" -lt 20 ]; do
	"$velor_checker" -migration-service-action print >/dev/null 2>&1 || break
	'/tmp/it'"'"'s a root/bin/sleep' 0.5
	velor_wait=$((velor_wait + 1))
done
if "$velor_checker" -migration-service-action print >/dev/null 2>&1; then
	echo 'прежний помощник не остановился' >&2
	exit 1
fi
if [ -e "$velor_helper_dir" ]; then
	'/tmp/it'"'"'s a root/bin/mv' "$velor_helper_dir" "$velor_backup_dir/resources"
	velor_old_saved=1
fi
'/tmp/it'"'"'s a root/bin/mv' "$velor_stage_dir" "$velor_helper_dir"
velor_new_installed=1
'/tmp/it'"'"'s a root/bin/mv' "$velor_helper_dir/launchd.plist" "$velor_plist"
'/tmp/it'"'"'s a root/bin/mkdir' -p '/tmp/it'"'"'s a root/Library/Logs/Velor'
"$velor_checker" -migration-service-action bootstrap
"$velor_checker" -migration-service-action print >/dev/null
velor_health_ok=0
velor_try=0
while [ "$velor_try" -lt 8 ]; do
	if "$velor_checker" -daemon-health >/dev/null 2>&1; then
		velor_health_ok=1
		break
	fi
	'/tmp/it'"'"'s a root/bin/sleep' 0.25
	velor_try=$((velor_try + 1))
done
if [ "$velor_health_ok" != 1 ]; then
	echo 'новый помощник не ответил' >&2
	exit 1
fi
owner_present
if [ -L "$velor_app" ] || [ ! -d "$velor_app" ]; then
	echo 'установленное приложение не найдено' >&2
	exit 1
fi
'/tmp/it'"'"'s a root/bin/mv' "$velor_app" "$velor_app_backup_dir/Велор.app"
velor_app_saved=1
'/tmp/it'"'"'s a root/bin/mv' "$velor_app_stage_dir/Велор.app" "$velor_app"
velor_app_installed=1
phase open-new
if ! healthy 10 'lab-'"'"'0'"'"' $z'; then
	echo 'новый помощник не восстановил прежний канал' >&2
	exit 1
fi
velor_success=1
