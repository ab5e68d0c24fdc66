/*
 * Writes an application bundle for the migration tests to disk and describes the old service it
 * meets there. The bundle is filled in a fixed order: contents first, then file modes, then
 * signatures. Its channel list defaults to the legacy lab list, which oldGenerationService() also
 * takes by default, so both sides start from the same channels.
 */
#include "tests/support/migration_bundle.h"

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "buildinfo/settings.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"

namespace velor::test {

namespace fs = std::filesystem;

std::string legacyLabChannelsJSON() {
    nlohmann::ordered_json lab = {{"id", "hy2-de1"},         {"name", "Лаборатория"}, {"type", "quic"},
                                  {"server", build::legacyLabServer}, {"port", 51822},  {"sni", "lab.velor.test"},
                                  {"password", "lab-password"}};
    nlohmann::ordered_json second = {{"id", "lab-2"}, {"name", "Второй"}, {"type", "quic"},
                                     {"server", "198.51.100.40"}, {"port", 443}, {"sni", "two.velor.test"},
                                     {"password", "second-password"}};
    // The inner braces hold two objects rather than name and value pairs, so they become a JSON
    // array, while the outer pair becomes an object with the key "channels".
    return nlohmann::ordered_json{{"channels", {lab, second}}}.dump(2) + "\n";
}

std::string applicationStandIn() {
    return "#!/bin/sh\n"
           "res=$(cd \"$(dirname \"$0\")/../Resources\" && pwd -P)\n"
           "if [ \"$1\" = --restore-channel ] && [ -n \"$2\" ]; then\n"
           "\t\"$res/helper\" -defaults \"$res/channels.json\" -engine \"$res/netcore\" -restore-channel \"$2\" &\n"
           "else\n"
           "\t\"$res/helper\" -defaults \"$res/channels.json\" -engine \"$res/netcore\" &\n"
           "fi\n"
           "core=$!\n"
           "trap 'kill \"$core\" 2>/dev/null; wait \"$core\"; exit 0' TERM INT\n"
           "wait \"$core\"\n"
           "while :; do sleep 0.1 & wait $!; done\n";
}

std::string layOutMigrationBundle(const std::string& dir, const std::string& root, const MigrationBundle& b) {
    const std::string bundle = dir + "/Велор.app";
    const std::string res = bundle + "/Contents/Resources";
    fs::create_directories(res);
    fs::create_directories(bundle + "/Contents/MacOS");
    writeFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>CFBundleIdentifier</key>\n\t<string>com.mossbanker.velor</string>\n</dict>\n</plist>\n");
    writeFile(bundle + "/Contents/MacOS/Velor", applicationStandIn());
    if (b.helperScript.empty()) {
        std::error_code ec;
        // A link fails across file systems, for one, and then the copy takes over; that copy has
        // no error code, so its failure throws. A linked helper is the build's own file under a
        // second name: writing into it would change the build's.
        fs::create_hard_link(binDir() + "/helper-test", res + "/helper", ec);
        if (ec) fs::copy_file(binDir() + "/helper-test", res + "/helper");
    } else {
        writeFile(res + "/helper", b.helperScript);
    }
    if (b.realEngine) {
        std::error_code ec;
        fs::create_hard_link(binDir() + "/netcore", res + "/netcore", ec);
        if (ec) fs::copy_file(binDir() + "/netcore", res + "/netcore");
    } else {
        writeFile(res + "/netcore", "#!/bin/sh\necho 'no engine in this test' >&2\nexit 1\n");
    }
    writeFile(res + "/channels.json", b.channelsJSON);
    // The list carries the certificate of a CA made afresh for each bundle.
    TestCA ca;
    TestBootstrap list;
    list.channelCA = ca.certPEM();
    writeBootstrapFiles(res, makeBootstrap(list));
    // Set explicitly, since the modes of newly created files and folders depend on the umask of
    // the test run.
    for (const auto& d : {dir, bundle, bundle + "/Contents", bundle + "/Contents/MacOS", res}) ::chmod(d.c_str(), 0755);
    for (const char* f : {"/Contents/MacOS/Velor", "/Contents/Resources/helper", "/Contents/Resources/netcore"})
        ::chmod((bundle + f).c_str(), 0755);
    for (const char* f : {"/Contents/Info.plist", "/Contents/Resources/channels.json", "/Contents/Resources/b.json",
                          "/Contents/Resources/b.sig"})
        ::chmod((bundle + f).c_str(), 0644);
    // Comes last because a signature is recorded for the file's present content; a later write to
    // an executable would no longer match it.
    if (!b.team.empty()) {
        signFile(root, bundle + "/Contents/MacOS/Velor", b.team, "com.mossbanker.velor");
        signFile(root, res + "/helper", b.team, "com.mossbanker.velor.helper");
        signFile(root, res + "/netcore", b.team, "com.mossbanker.velor.netcore");
    }
    return bundle;
}

InstalledService oldGenerationService(const std::string& root, const std::string& channelsJSON) {
    InstalledService s = scriptedService(root, R"({"ok":true,"version":"8","running":true,"active":0})");
    // Replaces the sample channels an InstalledService has by default.
    s.channelsJSON = channelsJSON;
    return s;
}

}  // namespace velor::test
