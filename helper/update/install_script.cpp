/*
 * Builds the shell text that installs or replaces the system service as root. fillScript fills
 * templates whose slots are written between @ signs; renderHelperInstallScript uses it for the
 * base script, and withSelectedCenterPreflight can add the login-route steps in the places left
 * between the pieces. helperInstallScript::text then joins everything in running order.
 * rootScriptCommand makes the command that copies a written script, checks the copy's digest and
 * runs it, and administratorPromptArgs turns such a command into osascript arguments. The
 * functions here only return text: none of them runs a command or writes a file.
 */
#include "helper/update/install_script.h"

#include "buildinfo/settings.h"
#include "helper/paths.h"
#include "platform/platform.h"

namespace velor {

namespace {

// Property-list strings are XML text.
std::string xmlText(std::string_view s) {
    // Each input character is looked at once, so the ampersand of an entity just written is not
    // escaped a second time.
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Reads both channel lists and stops unless each names the expected id at the
// index. Any fault reading them counts as a mismatch.
constexpr const char* kLegacyCheckProgram =
    "import json, sys\n"
    "installed, index, expected, staged = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]\n"
    "for path in (installed, staged):\n"
    "    try:\n"
    "        with open(path, encoding=\"utf-8\") as f:\n"
    "            channels = json.load(f).get(\"channels\") or []\n"
    "        same = index < len(channels) and channels[index].get(\"id\") == expected\n"
    "    except Exception:\n"
    "        same = False\n"
    "    if not same:\n"
    "        sys.exit(\"Активный канал не совпадает со списком; установка остановлена\")\n";

// What root copies of the user's file is bounded (512-byte blocks), whatever
// the file has been replaced with meanwhile: a script is a few kilobytes.
constexpr int kScriptCopyBlocks = 2048;

// The old service's stop: bootout, then up to 20 × 0.5 s until print fails.
constexpr std::string_view kOldServiceStop = R"sh(velor_old_stopped=1
@service_bootout@
velor_wait=0
while [ "$velor_wait" -lt 20 ]; do
	@service_print@ >/dev/null 2>&1 || break
	@/bin/sleep@ 0.5
	velor_wait=$((velor_wait + 1))
done
if @service_print@ >/dev/null 2>&1; then
	echo 'прежний помощник не остановился' >&2
	exit 1
fi
)sh";

// The install script's pieces, in the order helperInstallScript::text joins
// them (the places the preflight fills lie between).
constexpr std::string_view kInstallShebang = R"sh(#!/bin/sh
set -e
)sh";

// cleanup reads these variables, so they are all set before the trap is armed. Each flag turns 1
// next to the step it stands for, which tells the rollback how far the script came; the empty
// folder names mean that mktemp has not run yet.
constexpr std::string_view kInstallPrologue = R"sh(velor_helper_dir=@helper_dir@
velor_label=@label@
velor_plist=@plist_file@
velor_stage_dir=
velor_backup_dir=
velor_old_stopped=0
velor_old_saved=0
velor_new_installed=0
velor_success=0
)sh";

// The rollback runs on every exit. Errexit is off in it, so one step that
// fails does not skip the rest; each step checks that it still applies, and
// the script ends with the status of the failure that started it.
constexpr std::string_view kInstallRollbackHead = R"sh(
cleanup() {
	velor_status=$?
	set +e
	trap - EXIT
	if [ "$velor_success" != 1 ]; then
		[ "$velor_status" -ne 0 ] || velor_status=1
)sh";

// The new service out, the old folder back; then the saved property list goes
// back whenever there is one, and without one a list this script put in place
// goes.
constexpr std::string_view kInstallRollbackUndo = R"sh(		if [ "$velor_new_installed" = 1 ]; then
			@service_bootout@ >/dev/null 2>&1
			[ -e "$velor_stage_dir" ] || @/bin/mv@ "$velor_helper_dir" "$velor_stage_dir"
		fi
		if [ "$velor_old_saved" = 1 ] && [ ! -e "$velor_helper_dir" ]; then
			@/bin/mv@ "$velor_backup_dir/resources" "$velor_helper_dir"
		fi
		if [ -n "$velor_backup_dir" ] && [ -f "$velor_backup_dir/launchd.plist" ]; then
			@/bin/cp@ -p "$velor_backup_dir/launchd.plist" "$velor_plist"
			if [ "$velor_old_stopped" = 1 ]; then
				@service_bootstrap@ >/dev/null 2>&1
			fi
		elif [ "$velor_new_installed" = 1 ]; then
			@/bin/rm@ -f "$velor_plist"
		fi
	fi
)sh";

// This part lies outside the failure branch and so runs after a success too. By then the stage has
// been moved into place and rm -rf finds nothing at its old path. The backup folder is not removed
// here.
constexpr std::string_view kInstallRollbackTail = R"sh(	[ -z "$velor_stage_dir" ] || @/bin/rm@ -rf "$velor_stage_dir"
	exit "$velor_status"
}

)sh";

// The stage made root's, its two executables checked and the new one's self-test.
constexpr std::string_view kInstallHead = R"sh(trap cleanup EXIT
@/bin/mkdir@ -p @tools_dir@
velor_stage_dir=$(@/usr/bin/mktemp@ -d @stage_template@)
velor_backup_dir=$(@/usr/bin/mktemp@ -d @backup_template@)
@/bin/cp@ @exe@ "$velor_stage_dir/helper"
@/bin/cp@ @netcore@ "$velor_stage_dir/netcore"
@/bin/cp@ @channels@ "$velor_stage_dir/channels.json"
@/usr/sbin/chown@ -R root:wheel "$velor_stage_dir" "$velor_backup_dir"
@/bin/chmod@ 755 "$velor_stage_dir" "$velor_stage_dir/helper" "$velor_stage_dir/netcore"
@/bin/chmod@ 600 "$velor_stage_dir/channels.json"
@/usr/bin/codesign@ --verify --strict -R @signing_requirement@ "$velor_stage_dir/helper"
@/usr/bin/codesign@ --verify --strict -R @signing_requirement@ "$velor_stage_dir/netcore"
"$velor_stage_dir/helper" -h >/dev/null 2>&1
)sh";

// An index of -1 means there is no legacy channel to keep, and the check is skipped. Otherwise the
// installed list and the staged one must both name the same id at that index, and a mismatch ends
// the script while the old service is still loaded.
constexpr std::string_view kInstallLegacyCheck = R"sh(if [ @legacy_index@ -ge 0 ]; then
	@/usr/bin/python3@ -c @legacy_check_program@ "$velor_helper_dir/channels.json" @legacy_index@ @legacy_id@ "$velor_stage_dir/channels.json"
fi
)sh";

// The here-document's delimiter is quoted, so nothing in the list is expanded;
// the list is XML made by helperLaunchPlist, whose every line begins with "<"
// or a tab, so no line of it ends the document early.
constexpr std::string_view kInstallWritePlist = R"sh(@/bin/cat@ > "$velor_stage_dir/launchd.plist" <<'VELOR_PLIST'
@plist@VELOR_PLIST
@/usr/sbin/chown@ root:wheel "$velor_stage_dir/launchd.plist"
@/bin/chmod@ 644 "$velor_stage_dir/launchd.plist"
if [ -f "$velor_plist" ]; then
	@/bin/cp@ -p "$velor_plist" "$velor_backup_dir/launchd.plist"
fi
)sh";

// Only a loaded old service is stopped.
constexpr std::string_view kInstallStopOld = R"sh(if @service_print@ >/dev/null 2>&1; then
@old_service_stop@fi
)sh";

// The old folder must be moved away first, since mv onto an existing folder would put the stage
// inside it. Each flag is set only after its mv succeeded. If bootstrap then fails, both flags are
// 1: cleanup unloads the new service, moves its folder back to the stage path, returns the old
// folder and the saved property list, and starts the old service again if it had been stopped. The
// stage is deleted last.
constexpr std::string_view kInstallReplaceService = R"sh(if [ -e "$velor_helper_dir" ]; then
	@/bin/mv@ "$velor_helper_dir" "$velor_backup_dir/resources"
	velor_old_saved=1
fi
@/bin/mv@ "$velor_stage_dir" "$velor_helper_dir"
velor_new_installed=1
@/bin/mv@ "$velor_helper_dir/launchd.plist" "$velor_plist"
@/bin/mkdir@ -p @log_dir@
@service_bootstrap@
@service_print@ >/dev/null
)sh";

// Up to 8 tries with 0.25 s after each failed one, so about 2 s of waiting plus the calls
// themselves. The probe stands in an if condition, where a failure does not trigger errexit; the
// explicit exit 1 is what starts the rollback.
constexpr std::string_view kInstallHealth = R"sh(velor_health_ok=0
velor_try=0
while [ "$velor_try" -lt 8 ]; do
	if @health_exe@ -daemon-health >/dev/null 2>&1; then
		velor_health_ok=1
		break
	fi
	@/bin/sleep@ 0.25
	velor_try=$((velor_try + 1))
done
if [ "$velor_health_ok" != 1 ]; then
	echo 'новый помощник не ответил' >&2
	exit 1
fi
)sh";

// This must stay the last step: any exit before it, even one with status 0, makes cleanup undo the
// installation.
constexpr std::string_view kInstallFinish = R"sh(velor_success=1
)sh";

// What the login-route preflight adds to the install script, one template per
// place (helperInstallScript).
constexpr std::string_view kPreflightFlags = R"sh(velor_route_prepared=0
velor_preflight_lock_held=0
velor_route=@route_file@
)sh";

// The route goes back before the installation is undone. The file is removed
// first: mv onto a link to a folder would move into that folder.
constexpr std::string_view kPreflightRollbackRoute = R"sh(		if [ "$velor_route_prepared" = 1 ]; then
			@/bin/rm@ -f "$velor_route"
			if [ -e "$velor_backup_dir/center-route" ] || [ -L "$velor_backup_dir/center-route" ]; then
				@/bin/mv@ "$velor_backup_dir/center-route" "$velor_route"
			fi
		fi
)sh";

// Joined in after the failure branch, so the lock is released on success and on failure alike. The
// flag keeps a run that failed to make the lock from removing one that another run holds.
constexpr std::string_view kPreflightReleaseLock = R"sh(	if [ "$velor_preflight_lock_held" = 1 ]; then
		@/bin/rmdir@ @lock@
	fi
)sh";

// The lock is held once this script made it: an existing one ends the script
// here, and is another upgrade's to remove. The preflight takes only a stage
// nobody else can enter (mode 700), which opens again after it.
constexpr std::string_view kPreflightRun = R"sh(@/bin/mkdir@ @lock@
velor_preflight_lock_held=1
@/bin/cp@ @bootstrap_list@ "$velor_stage_dir/b.json"
@/bin/cp@ @bootstrap_signature@ "$velor_stage_dir/b.sig"
@/usr/sbin/chown@ root:wheel "$velor_stage_dir/b.json" "$velor_stage_dir/b.sig"
@/bin/chmod@ 600 "$velor_stage_dir/b.json" "$velor_stage_dir/b.sig"
@/bin/chmod@ 700 "$velor_stage_dir" "$velor_backup_dir"
if [ -e "$velor_route" ] || [ -L "$velor_route" ]; then
	@/bin/cp@ -pP "$velor_route" "$velor_backup_dir/center-route"
fi
"$velor_stage_dir/helper" -prepare-current-center-route "$velor_stage_dir" -expected-console-uid @uid@ -expected-helper-sha256 @old_helper_sha@@chosen_channel@
velor_route_prepared=1
@/bin/chmod@ 755 "$velor_stage_dir"
)sh";

// A slot's name: a value's (letters, digits, "_") or a fixed path's ("/" and
// the characters of the Mac's fixed paths).
bool slotName(std::string_view name) {
    if (name.empty()) return false;
    // Dots and hyphens are allowed only after a leading slash: "/usr/bin/mktemp" is a path slot
    // and "old_helper_sha" a value slot, while "old-sha" is refused.
    const bool path = name.front() == '/';
    for (char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word && !(path && (c == '/' || c == '.' || c == '-'))) return false;
    }
    return true;
}

// Each line of text after indent.
std::string indentLines(std::string_view text, const std::string& indent) {
    // A line keeps its own newline, and text that ends in one gets no stray indent after it:
    // "a\nb\n" with a tab becomes "\ta\n\tb\n". Empty text stays empty.
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out += indent;
        out.append(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

// Inside single quotes the shell expands nothing, so only the single quote itself needs care: the
// string is closed, a double-quoted ' is added, and the string is opened again. For example, it's
// becomes 'it'"'"'s'. An empty value becomes '', which is still one argument.
std::string shellQuote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += "'";
    return out;
}

// The result is already quoted, so in a template a path slot must stand outside any other quotes.
std::string scriptPaths::at(std::string_view fixedPath) const {
    return shellQuote(platform::underRoot(root, fixedPath));
}

Status fillScript(std::string_view root, const std::vector<scriptSlot>& values,
                  const std::vector<scriptPiece>& pieces) {
    // A repeated name is refused because valueOf would return the first value and leave the second
    // unnoticed.
    for (size_t i = 0; i < values.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (values[i].name == values[j].name)
                return fail("script template: two values for @" + std::string(values[i].name) + "@");
    // Marks the values that some piece has used. It spans all pieces, so a value needs a slot in
    // at least one of them, not in each.
    std::vector<bool> taken(values.size(), false);
    auto valueOf = [&](std::string_view name) -> const std::string* {
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i].name != name) continue;
            taken[i] = true;
            return &values[i].value;
        }
        return nullptr;
    };
    const scriptPaths paths(root);
    for (const scriptPiece& piece : pieces) {
        const std::string_view source = piece.source;
        std::string out;
        size_t at = 0, open;
        while ((open = source.find('@', at)) != std::string_view::npos) {
            out.append(source.substr(at, open - at));
            const size_t close = source.find('@', open + 1);
            // With no closing @ the name is left empty, which slotName refuses, so a stray @ in a
            // template is an error and is not copied into the script. Two slots may touch, as in
            // @old_helper_sha@@chosen_channel@, because the search resumes after the closing sign.
            const std::string_view name =
                close == std::string_view::npos ? std::string_view() : source.substr(open + 1, close - open - 1);
            if (!slotName(name))
                return fail("script template: an @ that opens no slot: " + std::string(source.substr(open, 24)));
            if (name.front() == '/') {
                out += paths.at(name);
            } else if (const std::string* value = valueOf(name)) {
                // Values go in as they are and are not searched for slots, so an @ in a user's
                // path does no harm. It also means that a value must arrive already quoted, and
                // that a nested template has to be filled before it is passed in.
                out += *value;
            } else {
                return fail("script template: no value for @" + std::string(name) + "@");
            }
            at = close + 1;
        }
        out.append(source.substr(at));
        *piece.text = std::move(out);
    }
    // A value that no slot took points to a renamed or lost slot, so it is an error. The pieces
    // have been written by now, and the callers here drop them on failure.
    for (size_t i = 0; i < values.size(); ++i)
        if (!taken[i]) return fail("script template: no slot takes @" + std::string(values[i].name) + "@");
    return {};
}

Result<std::string> fillScript(std::string_view root, const std::vector<scriptSlot>& values, std::string_view source) {
    std::string text;
    if (Status st = fillScript(root, values, {{&text, source}}); !st) return st.error();
    return text;
}

// The service callback turns an action name into the full shell command for it. The indent only
// lays out the text for the block it is placed in; the last line keeps its newline, which the "fi"
// right after the slot in kInstallStopOld relies on.
Result<std::string> oldServiceStop(std::string_view root, const std::function<std::string(const std::string&)>& service,
                                   const std::string& indent) {
    auto text = fillScript(root, {{"service_bootout", service("bootout")}, {"service_print", service("print")}},
                           kOldServiceStop);
    if (!text) return text.error();
    return indentLines(*text, indent);
}

// Returns a plain path; a caller that puts it into shell text has to quote it.
std::string helperPlistPath(std::string_view root) {
    return platform::underRoot(root, std::string(kLaunchDaemonsDir) + "/" + kHelperLabel + ".plist");
}

std::string helperLaunchPlist(std::string_view root) {
    const std::string dir = platform::underRoot(root, kInstalledServiceDir);
    const std::string log = xmlText(platform::underRoot(root, kHelperLogFile));
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>" +
        xmlText(kHelperLabel) +
        "</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n";
    // The names helper, channels.json and netcore must match those kInstallHead gives the staged
    // copies, because the stage folder itself becomes dir.
    for (const std::string& arg : {dir + "/helper", std::string("-daemon"), std::string("-defaults"),
                                   dir + "/channels.json", std::string("-engine"), dir + "/netcore"})
        s += "\t\t<string>" + xmlText(arg) + "</string>\n";
    // The text must end in a newline: kInstallWritePlist puts the here-document's closing word
    // straight after it, and the shell recognises that word only on a line of its own.
    s += "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<true/>\n"
         "\t<key>StandardErrorPath</key>\n"
         "\t<string>" +
         log +
         "</string>\n"
         "\t<key>StandardOutPath</key>\n"
         "\t<string>" +
         log +
         "</string>\n"
         "</dict>\n"
         "</plist>\n";
    return s;
}

std::string helperLaunchPlist() { return helperLaunchPlist(platform::root()); }

std::string helperInstallScript::text() const {
    // The order matters. The variables come first, then the whole cleanup function, and only
    // installHead arms the trap. The preflight, the channel check and the new property list all
    // come before stopOld, so a failure in them leaves the old service running. The four places of
    // the preflight are empty unless withSelectedCenterPreflight filled them.
    return shebang + prologue + afterFlags + rollbackHead + rollbackOnFailure + rollbackUndo + rollbackAtEnd +
           rollbackTail + installHead + afterSelfTest + legacyCheck + writePlist + stopOld + replaceService + health +
           finish;
}

std::string_view legacyChannelCheckProgram() { return kLegacyCheckProgram; }

// The leading "=" tells codesign -R that the requirement itself follows and not the name of a
// file. It demands a chain to Apple's root and a leaf certificate whose organizational unit is the
// configured team.
std::string signingRequirement() {
    return std::string("=anchor apple generic and certificate leaf[subject.OU] = \"") + build::helperSigningTeam + "\"";
}

Result<helperInstallScript> renderHelperInstallScript(std::string_view root, const std::string& exe,
                                                      const std::string& res, const std::string& plist, int legacyIndex,
                                                      const std::string& legacyID) {
    installScriptSources src;
    src.exe = shellQuote(exe);
    src.netcore = shellQuote(res + "/netcore");
    src.channels = shellQuote(res + "/channels.json");
    // bootstrap names the domain and the property list's file, while the other actions name the
    // loaded service by its label. The variables are left for the shell to expand when the script
    // runs, so the prologue must have set them by then.
    src.service = [](const std::string& action) {
        if (action == "bootstrap") return std::string("launchctl bootstrap system \"$velor_plist\"");
        return "launchctl " + action + " \"system/$velor_label\"";
    };
    return renderHelperInstallScript(root, src, plist, legacyIndex, legacyID);
}

Result<helperInstallScript> renderHelperInstallScript(std::string_view root, const installScriptSources& src,
                                                      const std::string& plist, int legacyIndex,
                                                      const std::string& legacyID) {
    const scriptPaths p(root);
    // Filled first, because fillScript does not look for slots inside a value. The tab matches the
    // if block of kInstallStopOld.
    auto stop = oldServiceStop(root, src.service, "\t");
    if (!stop) return stop.error();
    helperInstallScript s;
    const std::vector<scriptSlot> values = {
        {"helper_dir", p.at(kInstalledServiceDir)},
        {"label", shellQuote(kHelperLabel)},
        {"plist_file", shellQuote(helperPlistPath(root))},
        {"tools_dir", p.at(kPrivilegedToolsDir)},
        {"stage_template", p.at(kStageTemplate)},
        {"backup_template", p.at(kBackupTemplate)},
        {"log_dir", p.at(kHelperLogDir)},
        {"exe", src.exe},
        {"netcore", src.netcore},
        {"channels", src.channels},
        {"health_exe", src.healthExe},
        {"service_print", src.service("print")},
        {"service_bootout", src.service("bootout")},
        {"service_bootstrap", src.service("bootstrap")},
        {"old_service_stop", std::move(*stop)},
        {"signing_requirement", shellQuote(signingRequirement())},
        {"legacy_index", std::to_string(legacyIndex)},
        {"legacy_id", shellQuote(legacyID)},
        {"legacy_check_program", shellQuote(kLegacyCheckProgram)},
        {"plist", plist},
    };
    const std::vector<scriptPiece> pieces = {
        {&s.shebang, kInstallShebang},
        {&s.prologue, kInstallPrologue},
        {&s.rollbackHead, kInstallRollbackHead},
        {&s.rollbackUndo, kInstallRollbackUndo},
        {&s.rollbackTail, kInstallRollbackTail},
        {&s.installHead, kInstallHead},
        {&s.legacyCheck, kInstallLegacyCheck},
        {&s.writePlist, kInstallWritePlist},
        {&s.stopOld, kInstallStopOld},
        {&s.replaceService, kInstallReplaceService},
        {&s.health, kInstallHealth},
        {&s.finish, kInstallFinish},
    };
    if (Status filled = fillScript(root, values, pieces); !filled) return filled.error();
    return s;
}

Result<helperInstallScript> renderHelperInstallScript(const std::string& exe, const std::string& res,
                                                      const std::string& plist, int legacyIndex,
                                                      const std::string& legacyID) {
    return renderHelperInstallScript(platform::root(), exe, res, plist, legacyIndex, legacyID);
}

// One file per user: uid 501 gives a name ending in /credentials/501.center-route.
std::string centerRouteFile(std::string_view root, uint32_t uid) {
    return platform::underRoot(root, std::string(kDaemonStateDir) + "/credentials/" + std::to_string(uid) + ".center-route");
}

Result<helperInstallScript> withSelectedCenterPreflight(std::string_view root, helperInstallScript s,
                                                        const std::string& resources, uint32_t uid,
                                                        const std::string& oldHelperSHA, const std::string& selectedID) {
    for (const std::string* value : {&resources, &selectedID, &oldHelperSHA})
        for (char c : *value)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("недопустимый символ в команде установки");
    const scriptPaths p(root);
    // The pieces are filled into locals first, so s is changed only once all of them have
    // succeeded.
    std::string flags, rollbackRoute, releaseLock, run;
    const std::vector<scriptSlot> values = {
        {"route_file", shellQuote(centerRouteFile(root, uid))},
        {"lock", p.at(kAccountUpgradeLock)},
        {"bootstrap_list", shellQuote(resources + "/b.json")},
        {"bootstrap_signature", shellQuote(resources + "/b.sig")},
        {"uid", shellQuote(std::to_string(uid))},
        {"old_helper_sha", shellQuote(oldHelperSHA)},
        {"chosen_channel", selectedID.empty() ? "" : " -migration-channel-id " + shellQuote(selectedID)},
    };
    const std::vector<scriptPiece> pieces = {
        {&flags, kPreflightFlags},
        {&rollbackRoute, kPreflightRollbackRoute},
        {&releaseLock, kPreflightReleaseLock},
        {&run, kPreflightRun},
    };
    if (Status filled = fillScript(root, values, pieces); !filled) return filled.error();
    // The new steps are appended to what each place already holds. Those in afterSelfTest run
    // after the staged helper has been checked and before the old service is stopped.
    s.afterFlags += flags;
    s.rollbackOnFailure += rollbackRoute;
    s.rollbackAtEnd += releaseLock;
    s.afterSelfTest += run;
    return s;
}

Result<helperInstallScript> withSelectedCenterPreflight(helperInstallScript script, const std::string& resources,
                                                        uint32_t uid, const std::string& oldHelperSHA,
                                                        const std::string& selectedID) {
    return withSelectedCenterPreflight(platform::root(), std::move(script), resources, uid, oldHelperSHA, selectedID);
}

std::string installRootCommand(std::string_view root, const std::string& scriptPath, const std::string& digest) {
    return rootScriptCommand(root, scriptPath, digest, kScriptRunTemplate, kInstallScriptName,
                             "сценарий установки не скопирован",
                             "сценарий установки изменился после записи; установка остановлена");
}

// Root makes a private folder, copies the script into it, takes ownership, compares the copy's
// SHA-256 with digest and runs that copy, so a change to the user's file after the copy has no
// effect. The ulimit sits in a subshell and therefore binds only cp, at 2048 × 512 bytes = 1 MiB;
// the installation itself copies larger files. The digest is compared as text, so it must be
// lowercase hex as shasum prints it. The script is started without exec, which leaves the shell
// alive to run the trap that deletes the folder.
std::string rootScriptCommand(std::string_view root, const std::string& scriptPath, const std::string& digest,
                              const char* runTemplate, const char* name, const char* copyFailed, const char* changed) {
    const scriptPaths p(root);
    // Double quotes let the shell expand velor_run at run time. The name goes in unescaped, so it
    // must be a plain file name.
    const std::string copy = std::string("\"$velor_run/") + name + "\"";
    return "set -e; " + p.at("/bin/mkdir") + " -p " + p.at(kPrivilegedToolsDir) +
           "; velor_run=$(" + p.at("/usr/bin/mktemp") + " -d " + p.at(runTemplate) +
           "); velor_done() { " + p.at("/bin/rm") + " -rf \"$velor_run\"; }; trap velor_done EXIT; ( ulimit -f " +
           std::to_string(kScriptCopyBlocks) + "; " + p.at("/bin/cp") + " " + shellQuote(scriptPath) + " " + copy +
           " ) || { echo " + shellQuote(copyFailed) + " >&2; exit 1; }; " +
           p.at("/usr/sbin/chown") + " -R root:wheel \"$velor_run\"; " +
           p.at("/bin/chmod") + " 700 \"$velor_run\" " + copy + "; velor_sum=$(" +
           p.at("/usr/bin/shasum") + " -a 256 " + copy + "); [ \"${velor_sum%% *}\" = " + shellQuote(digest) +
           " ] || { echo " + shellQuote(changed) + " >&2; exit 1; }; " +
           p.at("/bin/sh") + " " + copy;
}

// Makes an AppleScript string literal. Backslash and double quote get a backslash in front, and
// line breaks become \n or \r, so the literal stays on one line. Other control characters, tab
// among them, are an error. Bytes from 0x80 up pass unchanged, which keeps the Russian messages
// whole.
Result<std::string> appleScriptString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            return fail("недопустимый символ в команде установки");
        } else {
            out += c;
        }
    }
    out += "\"";
    return out;
}

// The command is quoted twice: shellQuote has already guarded its values for the shell, and this
// layer guards the whole command for AppleScript, which removes its own layer before the shell
// reads it. The result is the argument list for osascript, without the program's name.
Result<std::vector<std::string>> administratorPromptArgs(std::string_view command) {
    auto literal = appleScriptString(command);
    if (!literal) return literal.error();
    return std::vector<std::string>{"-e", "do shell script " + *literal + " with administrator privileges"};
}

}  // namespace velor
