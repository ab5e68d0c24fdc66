#!/bin/sh
set -e
velor_helper_dir='/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/Velor'
velor_label='com.mossbanker.velor'
velor_plist='/tmp/it'"'"'s a root/Library/LaunchDaemons/com.mossbanker.velor.plist'
velor_stage_dir=
velor_backup_dir=
velor_old_stopped=0
velor_old_saved=0
velor_new_installed=0
velor_success=0
velor_route_prepared=0
velor_preflight_lock_held=0
velor_route='/tmp/it'"'"'s a root/Library/Application Support/Velor/credentials/502.center-route'

cleanup() {
	velor_status=$?
	set +e
	trap - EXIT
	if [ "$velor_success" != 1 ]; then
		[ "$velor_status" -ne 0 ] || velor_status=1
		if [ "$velor_route_prepared" = 1 ]; then
			'/tmp/it'"'"'s a root/bin/rm' -f "$velor_route"
			if [ -e "$velor_backup_dir/center-route" ] || [ -L "$velor_backup_dir/center-route" ]; then
				'/tmp/it'"'"'s a root/bin/mv' "$velor_backup_dir/center-route" "$velor_route"
			fi
		fi
		if [ "$velor_new_installed" = 1 ]; then
			launchctl bootout "system/$velor_label" >/dev/null 2>&1
			[ -e "$velor_stage_dir" ] || '/tmp/it'"'"'s a root/bin/mv' "$velor_helper_dir" "$velor_stage_dir"
		fi
		if [ "$velor_old_saved" = 1 ] && [ ! -e "$velor_helper_dir" ]; then
			'/tmp/it'"'"'s a root/bin/mv' "$velor_backup_dir/resources" "$velor_helper_dir"
		fi
		if [ -n "$velor_backup_dir" ] && [ -f "$velor_backup_dir/launchd.plist" ]; then
			'/tmp/it'"'"'s a root/bin/cp' -p "$velor_backup_dir/launchd.plist" "$velor_plist"
			if [ "$velor_old_stopped" = 1 ]; then
				launchctl bootstrap system "$velor_plist" >/dev/null 2>&1
			fi
		elif [ "$velor_new_installed" = 1 ]; then
			'/tmp/it'"'"'s a root/bin/rm' -f "$velor_plist"
		fi
	fi
	if [ "$velor_preflight_lock_held" = 1 ]; then
		'/tmp/it'"'"'s a root/bin/rmdir' '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-account-upgrade.lock'
	fi
	[ -z "$velor_stage_dir" ] || '/tmp/it'"'"'s a root/bin/rm' -rf "$velor_stage_dir"
	exit "$velor_status"
}

trap cleanup EXIT
'/tmp/it'"'"'s a root/bin/mkdir' -p '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools'
velor_stage_dir=$('/tmp/it'"'"'s a root/usr/bin/mktemp' -d '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-stage.XXXXXX')
velor_backup_dir=$('/tmp/it'"'"'s a root/usr/bin/mktemp' -d '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-backup.XXXXXX')
'/tmp/it'"'"'s a root/bin/cp' '/Users/o'"'"'neil/$(touch x) `y`/Велор.app/Contents/Resources/helper' "$velor_stage_dir/helper"
'/tmp/it'"'"'s a root/bin/cp' '/Users/o'"'"'neil/$(touch x) `y`/Велор.app/Contents/Resources/netcore' "$velor_stage_dir/netcore"
'/tmp/it'"'"'s a root/bin/cp' '/Users/o'"'"'neil/$(touch x) `y`/Велор.app/Contents/Resources/channels.json' "$velor_stage_dir/channels.json"
'/tmp/it'"'"'s a root/usr/sbin/chown' -R root:wheel "$velor_stage_dir" "$velor_backup_dir"
'/tmp/it'"'"'s a root/bin/chmod' 755 "$velor_stage_dir" "$velor_stage_dir/helper" "$velor_stage_dir/netcore"
'/tmp/it'"'"'s a root/bin/chmod' 600 "$velor_stage_dir/channels.json"
'/tmp/it'"'"'s a root/usr/bin/codesign' --verify --strict -R '=anchor apple generic and certificate leaf[subject.OU] = "TESTTEAM01"' "$velor_stage_dir/helper"
'/tmp/it'"'"'s a root/usr/bin/codesign' --verify --strict -R '=anchor apple generic and certificate leaf[subject.OU] = "TESTTEAM01"' "$velor_stage_dir/netcore"
"$velor_stage_dir/helper" -h >/dev/null 2>&1
'/tmp/it'"'"'s a root/bin/mkdir' '/tmp/it'"'"'s a root/Library/PrivilegedHelperTools/.Velor-account-upgrade.lock'
velor_preflight_lock_held=1
'/tmp/it'"'"'s a root/bin/cp' '/Users/o'"'"'neil/$(touch x) `y`/Велор.app/Contents/Resources/b.json' "$velor_stage_dir/b.json"
'/tmp/it'"'"'s a root/bin/cp' '/Users/o'"'"'neil/$(touch x) `y`/Велор.app/Contents/Resources/b.sig' "$velor_stage_dir/b.sig"
'/tmp/it'"'"'s a root/usr/sbin/chown' root:wheel "$velor_stage_dir/b.json" "$velor_stage_dir/b.sig"
'/tmp/it'"'"'s a root/bin/chmod' 600 "$velor_stage_dir/b.json" "$velor_stage_dir/b.sig"
'/tmp/it'"'"'s a root/bin/chmod' 700 "$velor_stage_dir" "$velor_backup_dir"
if [ -e "$velor_route" ] || [ -L "$velor_route" ]; then
	'/tmp/it'"'"'s a root/bin/cp' -pP "$velor_route" "$velor_backup_dir/center-route"
fi
"$velor_stage_dir/helper" -prepare-current-center-route "$velor_stage_dir" -expected-console-uid '502' -expected-helper-sha256 '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef' -migration-channel-id 'center-'"'"'n1'"'"' c1'
velor_route_prepared=1
'/tmp/it'"'"'s a root/bin/chmod' 755 "$velor_stage_dir"
if [ 3 -ge 0 ]; then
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
' "$velor_helper_dir/channels.json" 3 'lab-'"'"'3'"'"' $z' "$velor_stage_dir/channels.json"
fi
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
if launchctl print "system/$velor_label" >/dev/null 2>&1; then
	velor_old_stopped=1
	launchctl bootout "system/$velor_label"
	velor_wait=0
	while [ "$velor_wait" -lt 20 ]; do
		launchctl print "system/$velor_label" >/dev/null 2>&1 || break
		'/tmp/it'"'"'s a root/bin/sleep' 0.5
		velor_wait=$((velor_wait + 1))
	done
	if launchctl print "system/$velor_label" >/dev/null 2>&1; then
		echo 'прежний помощник не остановился' >&2
		exit 1
	fi
fi
if [ -e "$velor_helper_dir" ]; then
	'/tmp/it'"'"'s a root/bin/mv' "$velor_helper_dir" "$velor_backup_dir/resources"
	velor_old_saved=1
fi
'/tmp/it'"'"'s a root/bin/mv' "$velor_stage_dir" "$velor_helper_dir"
velor_new_installed=1
'/tmp/it'"'"'s a root/bin/mv' "$velor_helper_dir/launchd.plist" "$velor_plist"
'/tmp/it'"'"'s a root/bin/mkdir' -p '/tmp/it'"'"'s a root/Library/Logs/Velor'
launchctl bootstrap system "$velor_plist"
launchctl print "system/$velor_label" >/dev/null
velor_health_ok=0
velor_try=0
while [ "$velor_try" -lt 8 ]; do
	if "$velor_helper_dir/helper" -daemon-health >/dev/null 2>&1; then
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
velor_success=1
