#include "helper/update/install_script.h"

#include "buildinfo/settings.h"
#include "helper/paths.h"
#include "platform/platform.h"

namespace velor {

namespace {

// Names the script text uses for the fixed paths and tools of the Mac, each
// already resolved through the root and quoted.
struct scriptPaths {
    explicit scriptPaths(std::string_view root) : root(root) {}
    std::string at(std::string_view fixedPath) const { return shellQuote(platform::underRoot(root, fixedPath)); }
    std::string_view root;
};

// Property-list strings are XML text.
std::string xmlText(std::string_view s) {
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

// The here-document delimiter of the property list. The list is XML made by
// helperLaunchPlist, whose every line begins with "<" or a tab.
constexpr const char* kPlistDelimiter = "VELOR_PLIST";

// The old service's stop: bootout, then up to 20 × 0.5 s until print fails.
std::string stopOldBlock(const scriptPaths& p, const std::function<std::string(const std::string&)>& svc,
                         const std::string& in) {
    return in + "velor_old_stopped=1\n" + in + svc("bootout") + "\n" + in + "velor_wait=0\n" + in +
           "while [ \"$velor_wait\" -lt 20 ]; do\n" + in + "\t" + svc("print") + " >/dev/null 2>&1 || break\n" + in +
           "\t" + p.at("/bin/sleep") + " 0.5\n" + in + "\tvelor_wait=$((velor_wait + 1))\n" + in + "done\n" + in +
           "if " + svc("print") + " >/dev/null 2>&1; then\n" + in + "\techo 'прежний помощник не остановился' >&2\n" +
           in + "\texit 1\n" + in + "fi\n";
}

}  // namespace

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

std::string oldServiceStop(std::string_view root, const std::function<std::string(const std::string&)>& service,
                           const std::string& indent) {
    return stopOldBlock(scriptPaths(root), service, indent);
}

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
    for (const std::string& arg : {dir + "/helper", std::string("-daemon"), std::string("-defaults"),
                                   dir + "/channels.json", std::string("-engine"), dir + "/netcore"})
        s += "\t\t<string>" + xmlText(arg) + "</string>\n";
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
    return shebang + prologue + afterFlags + rollbackHead + rollbackOnFailure + rollbackUndo + rollbackAtEnd +
           rollbackTail + installHead + afterSelfTest + legacyCheck + writePlist + stopOld + replaceService + health +
           finish;
}

std::string_view legacyChannelCheckProgram() { return kLegacyCheckProgram; }

std::string signingRequirement() {
    return std::string("=anchor apple generic and certificate leaf[subject.OU] = \"") + build::helperSigningTeam + "\"";
}

helperInstallScript renderHelperInstallScript(std::string_view root, const std::string& exe, const std::string& res,
                                              const std::string& plist, int legacyIndex, const std::string& legacyID) {
    installScriptSources src;
    src.exe = shellQuote(exe);
    src.netcore = shellQuote(res + "/netcore");
    src.channels = shellQuote(res + "/channels.json");
    src.service = [](const std::string& action) {
        if (action == "bootstrap") return std::string("launchctl bootstrap system \"$velor_plist\"");
        return "launchctl " + action + " \"system/$velor_label\"";
    };
    return renderHelperInstallScript(root, src, plist, legacyIndex, legacyID);
}

helperInstallScript renderHelperInstallScript(std::string_view root, const installScriptSources& src,
                                              const std::string& plist, int legacyIndex, const std::string& legacyID) {
    const scriptPaths p(root);
    const auto& svc = src.service;
    const std::string index = std::to_string(legacyIndex);
    const std::string codesign = p.at("/usr/bin/codesign") + " --verify --strict -R " + shellQuote(signingRequirement());
    helperInstallScript s;

    s.shebang = "#!/bin/sh\n"
                "set -e\n";
    s.prologue = "velor_helper_dir=" + shellQuote(platform::underRoot(root, kInstalledServiceDir)) + "\n"
                 "velor_label=" + shellQuote(kHelperLabel) + "\n"
                 "velor_plist=" + shellQuote(helperPlistPath(root)) + "\n"
                 "velor_stage_dir=\n"
                 "velor_backup_dir=\n"
                 "velor_old_stopped=0\n"
                 "velor_old_saved=0\n"
                 "velor_new_installed=0\n"
                 "velor_success=0\n";

    // The rollback runs on every exit. Errexit is off in it, so one step that
    // fails does not skip the rest; each step checks that it still applies, and
    // the script ends with the status of the failure that started it.
    s.rollbackHead = "\n"
                     "cleanup() {\n"
                     "\tvelor_status=$?\n"
                     "\tset +e\n"
                     "\ttrap - EXIT\n"
                     "\tif [ \"$velor_success\" != 1 ]; then\n"
                     "\t\t[ \"$velor_status\" -ne 0 ] || velor_status=1\n";
    s.rollbackUndo = "\t\tif [ \"$velor_new_installed\" = 1 ]; then\n"
                     "\t\t\t" + svc("bootout") + " >/dev/null 2>&1\n"
                     "\t\t\t[ -e \"$velor_stage_dir\" ] || " + p.at("/bin/mv") + " \"$velor_helper_dir\" \"$velor_stage_dir\"\n"
                     "\t\tfi\n"
                     "\t\tif [ \"$velor_old_saved\" = 1 ] && [ ! -e \"$velor_helper_dir\" ]; then\n"
                     "\t\t\t" + p.at("/bin/mv") + " \"$velor_backup_dir/resources\" \"$velor_helper_dir\"\n"
                     "\t\tfi\n"
                     // The saved list goes back whenever there is one; without
                     // one, a list this script put in place goes.
                     "\t\tif [ -n \"$velor_backup_dir\" ] && [ -f \"$velor_backup_dir/launchd.plist\" ]; then\n"
                     "\t\t\t" + p.at("/bin/cp") + " -p \"$velor_backup_dir/launchd.plist\" \"$velor_plist\"\n"
                     "\t\t\tif [ \"$velor_old_stopped\" = 1 ]; then\n"
                     "\t\t\t\t" + svc("bootstrap") + " >/dev/null 2>&1\n"
                     "\t\t\tfi\n"
                     "\t\telif [ \"$velor_new_installed\" = 1 ]; then\n"
                     "\t\t\t" + p.at("/bin/rm") + " -f \"$velor_plist\"\n"
                     "\t\tfi\n"
                     "\tfi\n";
    s.rollbackTail = "\t[ -z \"$velor_stage_dir\" ] || " + p.at("/bin/rm") + " -rf \"$velor_stage_dir\"\n"
                     "\texit \"$velor_status\"\n"
                     "}\n"
                     "\n";

    s.installHead =
        "trap cleanup EXIT\n" +
        p.at("/bin/mkdir") + " -p " + p.at(kPrivilegedToolsDir) + "\n"
        "velor_stage_dir=$(" + p.at("/usr/bin/mktemp") + " -d " + p.at(kStageTemplate) + ")\n"
        "velor_backup_dir=$(" + p.at("/usr/bin/mktemp") + " -d " + p.at(kBackupTemplate) + ")\n" +
        p.at("/bin/cp") + " " + src.exe + " \"$velor_stage_dir/helper\"\n" +
        p.at("/bin/cp") + " " + src.netcore + " \"$velor_stage_dir/netcore\"\n" +
        p.at("/bin/cp") + " " + src.channels + " \"$velor_stage_dir/channels.json\"\n" +
        p.at("/usr/sbin/chown") + " -R root:wheel \"$velor_stage_dir\" \"$velor_backup_dir\"\n" +
        p.at("/bin/chmod") + " 755 \"$velor_stage_dir\" \"$velor_stage_dir/helper\" \"$velor_stage_dir/netcore\"\n" +
        p.at("/bin/chmod") + " 600 \"$velor_stage_dir/channels.json\"\n" +
        codesign + " \"$velor_stage_dir/helper\"\n" +
        codesign + " \"$velor_stage_dir/netcore\"\n"
        "\"$velor_stage_dir/helper\" -h >/dev/null 2>&1\n";

    s.legacyCheck =
        "if [ " + index + " -ge 0 ]; then\n"
        "\t" + p.at("/usr/bin/python3") + " -c " + shellQuote(kLegacyCheckProgram) +
        " \"$velor_helper_dir/channels.json\" " + index + " " + shellQuote(legacyID) + " \"$velor_stage_dir/channels.json\"\n"
        "fi\n";
    s.writePlist =
        p.at("/bin/cat") + " > \"$velor_stage_dir/launchd.plist\" <<'" + kPlistDelimiter + "'\n" + plist +
        kPlistDelimiter + "\n" +
        p.at("/usr/sbin/chown") + " root:wheel \"$velor_stage_dir/launchd.plist\"\n" +
        p.at("/bin/chmod") + " 644 \"$velor_stage_dir/launchd.plist\"\n"
        "if [ -f \"$velor_plist\" ]; then\n"
        "\t" + p.at("/bin/cp") + " -p \"$velor_plist\" \"$velor_backup_dir/launchd.plist\"\n"
        "fi\n";
    s.stopOld =
        "if " + svc("print") + " >/dev/null 2>&1; then\n" + stopOldBlock(p, svc, "\t") + "fi\n";
    s.replaceService =
        "if [ -e \"$velor_helper_dir\" ]; then\n"
        "\t" + p.at("/bin/mv") + " \"$velor_helper_dir\" \"$velor_backup_dir/resources\"\n"
        "\tvelor_old_saved=1\n"
        "fi\n" +
        p.at("/bin/mv") + " \"$velor_stage_dir\" \"$velor_helper_dir\"\n"
        "velor_new_installed=1\n" +
        p.at("/bin/mv") + " \"$velor_helper_dir/launchd.plist\" \"$velor_plist\"\n" +
        p.at("/bin/mkdir") + " -p " + p.at(kHelperLogDir) + "\n"
        + svc("bootstrap") + "\n" + svc("print") + " >/dev/null\n";
    s.health =
        "velor_health_ok=0\n"
        "velor_try=0\n"
        "while [ \"$velor_try\" -lt 8 ]; do\n"
        "\tif " + src.healthExe + " -daemon-health >/dev/null 2>&1; then\n"
        "\t\tvelor_health_ok=1\n"
        "\t\tbreak\n"
        "\tfi\n"
        "\t" + p.at("/bin/sleep") + " 0.25\n"
        "\tvelor_try=$((velor_try + 1))\n"
        "done\n"
        "if [ \"$velor_health_ok\" != 1 ]; then\n"
        "\techo 'новый помощник не ответил' >&2\n"
        "\texit 1\n"
        "fi\n";
    s.finish = "velor_success=1\n";
    return s;
}

helperInstallScript renderHelperInstallScript(const std::string& exe, const std::string& res, const std::string& plist,
                                              int legacyIndex, const std::string& legacyID) {
    return renderHelperInstallScript(platform::root(), exe, res, plist, legacyIndex, legacyID);
}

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
    const std::string lock = p.at(kAccountUpgradeLock);

    s.afterFlags += "velor_route_prepared=0\n"
                    "velor_preflight_lock_held=0\n"
                    "velor_route=" + shellQuote(centerRouteFile(root, uid)) + "\n";

    // The route goes back before the installation is undone. The file is
    // removed first: mv onto a link to a folder would move into that folder.
    s.rollbackOnFailure += "\t\tif [ \"$velor_route_prepared\" = 1 ]; then\n"
                           "\t\t\t" + p.at("/bin/rm") + " -f \"$velor_route\"\n"
                           "\t\t\tif [ -e \"$velor_backup_dir/center-route\" ] || [ -L \"$velor_backup_dir/center-route\" ]; then\n"
                           "\t\t\t\t" + p.at("/bin/mv") + " \"$velor_backup_dir/center-route\" \"$velor_route\"\n"
                           "\t\t\tfi\n"
                           "\t\tfi\n";
    s.rollbackAtEnd += "\tif [ \"$velor_preflight_lock_held\" = 1 ]; then\n"
                       "\t\t" + p.at("/bin/rmdir") + " " + lock + "\n"
                       "\tfi\n";

    std::string preflight = "\"$velor_stage_dir/helper\" -prepare-current-center-route \"$velor_stage_dir\" -expected-console-uid " +
                            shellQuote(std::to_string(uid)) + " -expected-helper-sha256 " + shellQuote(oldHelperSHA);
    if (!selectedID.empty()) preflight += " -migration-channel-id " + shellQuote(selectedID);
    // The lock is held once this script made it: an existing one ends the
    // script here, and is another upgrade's to remove.
    s.afterSelfTest += p.at("/bin/mkdir") + " " + lock + "\n"
                       "velor_preflight_lock_held=1\n" +
                       p.at("/bin/cp") + " " + shellQuote(resources + "/b.json") + " \"$velor_stage_dir/b.json\"\n" +
                       p.at("/bin/cp") + " " + shellQuote(resources + "/b.sig") + " \"$velor_stage_dir/b.sig\"\n" +
                       p.at("/usr/sbin/chown") + " root:wheel \"$velor_stage_dir/b.json\" \"$velor_stage_dir/b.sig\"\n" +
                       p.at("/bin/chmod") + " 600 \"$velor_stage_dir/b.json\" \"$velor_stage_dir/b.sig\"\n" +
                       // The preflight takes only a stage nobody else can enter.
                       p.at("/bin/chmod") + " 700 \"$velor_stage_dir\" \"$velor_backup_dir\"\n"
                       "if [ -e \"$velor_route\" ] || [ -L \"$velor_route\" ]; then\n"
                       "\t" + p.at("/bin/cp") + " -pP \"$velor_route\" \"$velor_backup_dir/center-route\"\n"
                       "fi\n" +
                       preflight + "\n"
                       "velor_route_prepared=1\n" +
                       p.at("/bin/chmod") + " 755 \"$velor_stage_dir\"\n";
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

std::string rootScriptCommand(std::string_view root, const std::string& scriptPath, const std::string& digest,
                              const char* runTemplate, const char* name, const char* copyFailed, const char* changed) {
    const scriptPaths p(root);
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

Result<std::vector<std::string>> administratorPromptArgs(std::string_view command) {
    auto literal = appleScriptString(command);
    if (!literal) return literal.error();
    return std::vector<std::string>{"-e", "do shell script " + *literal + " with administrator privileges"};
}

}  // namespace velor
