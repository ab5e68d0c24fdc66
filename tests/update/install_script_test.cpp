// The texts the installation hands to root: shell words, the property list,
// the install script and its places, the prompt's command and its literal.
#include "helper/update/install_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/sha256.h"
#include "buildinfo/settings.h"
#include "platform/platform.h"
#include "tests/support/golden.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

// The Cyrillic folder name takes non-ASCII bytes through quoting and the stored texts in every
// test that uses it.
const std::string kRes = "/Applications/Велор.app/Contents/Resources";

// What /bin/sh makes of a text.
Result<platform::ToolOutput> sh(const std::string& script, const std::vector<std::string>& args = {}) {
    // The word after the script becomes $0, so the values in args start at $1.
    platform::ToolRun run{"/bin/sh", {"-c", script, "sh"}};
    run.args.insert(run.args.end(), args.begin(), args.end());
    // A nonzero exit is not an error here: the result still holds the output, and callers look at
    // its status themselves.
    return platform::runTool(run);
}

// The install script as rendered; a template out of step with its values
// fails the test.
helperInstallScript rendered(std::string_view root, const std::string& exe, const std::string& res,
                             const std::string& plist, int legacyIndex, const std::string& legacyID) {
    auto s = renderHelperInstallScript(root, exe, res, plist, legacyIndex, legacyID);
    EXPECT_TRUE(s) << s.error().what();
    // A failed render is recorded and an empty script returned, so the caller goes on without
    // reading a value that is not there.
    return s ? *s : helperInstallScript{};
}

// Inside single quotes the shell gives no character a meaning except the closing quote. Each
// apostrophe therefore ends the quoted part, stands alone in double quotes and opens a new part:
// it's becomes 'it'"'"'s', three pieces that the shell joins into one word.
TEST(ShellQuote, OneWordForAnyValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"plain", "'plain'"},
        {"with space", "'with space'"},
        {"it's", "'it'\"'\"'s'"},
        {"''", "''\"'\"''\"'\"''"},
        {"$(touch x) `y` $z \\ \"q\"", "'$(touch x) `y` $z \\ \"q\"'"},
        {"two\nlines", "'two\nlines'"},
        {"Велор", "'Велор'"},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(shellQuote(value), want) << value;
        // The shell reads it back as exactly one word holding the value.
        auto out = sh("set -- " + shellQuote(value) + "; printf '%s|%s' \"$#\" \"$1\"");
        ASSERT_TRUE(out) << out.error().what();
        // The shell prints its argument count before the value, so a value split at a space would
        // show as 2 or more, and an empty one must still count as 1.
        EXPECT_EQ(out->out, "1|" + value) << value;
    }
}

// Names take their values as they are, fixed paths go under the root as one
// word, and no value's text is read for slots.
TEST(ScriptTemplate, FillsNamesAndFixedPathsInOnePass) {
    // The value of lines itself contains @word@, which must come out unchanged: values are
    // inserted and never searched again. Otherwise a path or channel id with an @ could pull in
    // another value.
    auto text = fillScript("/tmp/it's", {{"word", shellQuote("a b")}, {"lines", "x=1\ny=@word@\n"}},
                           "@/bin/mv@ @word@ @/usr/bin/python3@\n@lines@@word@\n");
    ASSERT_TRUE(text) << text.error().what();
    // The root's apostrophe is quoted once over the whole joined path, so root and fixed path form
    // a single shell word.
    EXPECT_EQ(*text, "'/tmp/it'\"'\"'s/bin/mv' 'a b' '/tmp/it'\"'\"'s/usr/bin/python3'\nx=1\ny=@word@\n'a b'\n");

    std::string first, second;
    // Several templates can share one set of values, each going to its own string. The value b is
    // used by the second alone, so a value needs a slot in one of them, not in each.
    ASSERT_TRUE(fillScript("/", {{"a", "1"}, {"b", "2"}}, {{&first, "[@a@]"}, {&second, "(@b@@a@)"}}));
    EXPECT_EQ(first, "[1]");
    // Two slots side by side share no separator: the @ that closes b is not taken as the one that
    // opens a.
    EXPECT_EQ(second, "(21)");
}

// Anything that leaves a slot open or a value unused is a template out of step
// with its values: the script is not made at all.
TEST(ScriptTemplate, RefusesTemplatesOutOfStepWithTheirValues) {
    struct Case {
        const char* source;
        std::vector<scriptSlot> values;
        // The message quotes the template from the stray @ to the end of its line, line break
        // included, so user@host is reported as @host.
        std::string error;
    } cases[] = {
        {"cp @exe@ @dest@\n", {{"exe", "'x'"}}, "script template: no value for @dest@"},
        {"cp @exe@\n", {{"exe", "'x'"}, {"dest", "'y'"}}, "script template: no slot takes @dest@"},
        {"cp @exe@\n", {{"exe", "'x'"}, {"exe", "'y'"}}, "script template: two values for @exe@"},
        {"echo user@host\n", {}, "script template: an @ that opens no slot: @host\n"},
        {"echo @two words@\n", {}, "script template: an @ that opens no slot: @two words@\n"},
        {"echo @@\n", {}, "script template: an @ that opens no slot: @@\n"},
        {"@/bin/rm -rf@\n", {}, "script template: an @ that opens no slot: @/bin/rm -rf@\n"},
    };
    for (const auto& c : cases) {
        // The list and the template are the only inputs that vary; every refusal here is about how
        // the two fit, not about the root.
        auto text = fillScript("/", c.values, c.source);
        ASSERT_FALSE(text) << c.source;
        EXPECT_EQ(text.error().message, c.error) << c.source;
    }
}

TEST(LaunchPlist, GoldenWithTheMacsRoot) {
    test::expectGoldenIn("update", "com.mossbanker.velor.plist", helperLaunchPlist("/"));
}

TEST(LaunchPlist, PathsUnderTheRootAreXMLText) {
    std::string plist = helperLaunchPlist("/tmp/a&b <root>");
    // In XML text & becomes &amp; and the angle brackets become &lt; and &gt;. Unescaped, the root
    // <root> would be read as a tag and the property list would not parse.
    EXPECT_NE(plist.find("<string>/tmp/a&amp;b &lt;root&gt;/Library/PrivilegedHelperTools/Velor/helper</string>"),
              std::string::npos)
        << plist;
    EXPECT_NE(plist.find("<string>/tmp/a&amp;b &lt;root&gt;/Library/Logs/Velor/helper.log</string>"), std::string::npos);
    // This is a path for the file system, not text inside the list, so it is not escaped.
    EXPECT_EQ(helperPlistPath("/tmp/r"), "/tmp/r/Library/LaunchDaemons/com.mossbanker.velor.plist");
}

TEST(InstallScript, GoldenWithTheMacsRoot) {
    // Index -1 with an empty id stands for no running lab channel, which leaves the legacy check
    // in the text but turned off.
    auto s = rendered("/", kRes + "/helper", kRes, helperLaunchPlist("/"), -1, "");
    test::expectGoldenIn("update", "install-helper.sh", s.text());
    // With -n the shell parses the script without running any of it. The quoted EOF keeps the
    // outer shell from expanding the text, and the script has to end in a line break so that the
    // closing EOF stands alone on its line.
    auto syntax = sh("exec /bin/sh -n /dev/stdin <<'EOF'\n" + s.text() + "EOF\n");
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->status, 0) << syntax->out << syntax->err;
}

// The ten insertions, each where it belongs, with values a shell must not split.
TEST(InstallScript, TheInsertions) {
    // The apostrophe and the spaces would break an unquoted path into several words or leave a
    // quote open.
    const std::string res = "/Users/o'neil/My Apps/Велор.app/Contents/Resources";
    const std::string exe = res + "/helper";
    // The list goes into a here-document with a quoted delimiter, so its quotes, line breaks and
    // brackets arrive as they are. It must end in a line break for the delimiter to be recognised.
    const std::string plist = "<plist marker=\"x\">\n</plist>\n";
    // The index 3 has to appear twice, once in the test that turns the check on and once as the
    // check's own argument, beside the quoted id.
    const std::string text = rendered("/", exe, res, plist, 3, "lab-'3'").text();
    const std::vector<std::string> lines = {
        "velor_helper_dir='/Library/PrivilegedHelperTools/Velor'\n",
        "velor_label='com.mossbanker.velor'\n",
        "velor_plist='/Library/LaunchDaemons/com.mossbanker.velor.plist'\n",
        "'/bin/cp' '/Users/o'\"'\"'neil/My Apps/Велор.app/Contents/Resources/helper' \"$velor_stage_dir/helper\"\n",
        "'/bin/cp' '/Users/o'\"'\"'neil/My Apps/Велор.app/Contents/Resources/netcore' \"$velor_stage_dir/netcore\"\n",
        "'/bin/cp' '/Users/o'\"'\"'neil/My Apps/Велор.app/Contents/Resources/channels.json' "
        "\"$velor_stage_dir/channels.json\"\n",
        "if [ 3 -ge 0 ]; then\n",
        " \"$velor_helper_dir/channels.json\" 3 'lab-'\"'\"'3'\"'\"'' \"$velor_stage_dir/channels.json\"\n",
        "'/bin/cat' > \"$velor_stage_dir/launchd.plist\" <<'VELOR_PLIST'\n" + plist + "VELOR_PLIST\n",
    };
    // This only asks whether each line is there; their order is fixed by the golden texts and the
    // test of the places.
    for (const auto& l : lines) EXPECT_NE(text.find(l), std::string::npos) << l;
    // Every codesign check names the build's signing team.
    const std::string codesign = "'/usr/bin/codesign' --verify --strict -R '=anchor apple generic and certificate "
                                 "leaf[subject.OU] = \"" + std::string(build::helperSigningTeam) + "\"' ";
    // Both signatures are checked on the staged copies rather than in the bundle, so what is
    // verified is what gets installed, even if the bundle changes after the copy.
    EXPECT_NE(text.find(codesign + "\"$velor_stage_dir/helper\"\n"), std::string::npos);
    EXPECT_NE(text.find(codesign + "\"$velor_stage_dir/netcore\"\n"), std::string::npos);
}

TEST(InstallScript, FixedPathsGoThroughTheRootAsShellWords) {
    // Spaces and an apostrophe in the root itself, so that even paths without awkward characters
    // of their own need quoting.
    const std::string root = "/tmp/it's a root";
    const std::string text = rendered(root, kRes + "/helper", kRes, helperLaunchPlist(root), -1, "").text();
    // The XXXXXX of the stage and backup names sits inside the quoted word and still works,
    // because mktemp replaces it, not the shell.
    for (const std::string& word : {
             shellQuote(root + "/Library/PrivilegedHelperTools/Velor"),
             shellQuote(root + "/Library/LaunchDaemons/com.mossbanker.velor.plist"),
             shellQuote(root + "/Library/PrivilegedHelperTools/.Velor-stage.XXXXXX"),
             shellQuote(root + "/Library/PrivilegedHelperTools/.Velor-backup.XXXXXX"),
             shellQuote(root + "/Library/Logs/Velor"),
             shellQuote(root + "/usr/bin/codesign"),
             shellQuote(root + "/usr/sbin/chown"),
             shellQuote(root + "/usr/bin/python3"),
         })
        EXPECT_NE(text.find(word), std::string::npos) << word;
    // launchctl is called by name: the Mac's own search path finds it.
    EXPECT_NE(text.find("\nlaunchctl bootstrap system \"$velor_plist\"\n"), std::string::npos);
    auto syntax = sh("exec /bin/sh -n /dev/stdin <<'EOF'\n" + text + "EOF\n");
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->status, 0) << syntax->err;
}

// The places of the script lie where the login-route preflight puts its
// lines; the plain script is the one with every place empty.
TEST(InstallScript, PlacesStandWhereTheyBelong) {
    auto s = rendered("/", kRes + "/helper", kRes, helperLaunchPlist("/"), -1, "");
    const std::string plain = s.text();
    // The markers are shell comments, each a full line, so they show where a place lies without
    // changing what the script does.
    s.afterFlags = "#afterFlags\n";
    s.rollbackOnFailure = "#rollbackOnFailure\n";
    s.rollbackAtEnd = "#rollbackAtEnd\n";
    s.afterSelfTest = "#afterSelfTest\n";
    const std::string text = s.text();
    struct Case {
        const char* marker;
        // These texts must touch the marker directly. The first place has to come before cleanup()
        // so that the variables it sets exist by the time cleanup reads them.
        std::string before, after;  // the lines right around it
    } cases[] = {
        {"#afterFlags\n", "velor_success=0\n", "\ncleanup() {\n"},
        {"#rollbackOnFailure\n", "|| velor_status=1\n", "\t\tif [ \"$velor_new_installed\" = 1 ]; then\n"},
        {"#rollbackAtEnd\n", "\tfi\n", "\t[ -z \"$velor_stage_dir\" ] || '/bin/rm' -rf \"$velor_stage_dir\"\n"},
        {"#afterSelfTest\n", "\"$velor_stage_dir/helper\" -h >/dev/null 2>&1\n", "if [ -1 -ge 0 ]; then\n"},
    };
    for (const auto& c : cases) {
        auto at = text.find(c.marker);
        ASSERT_NE(at, std::string::npos) << c.marker;
        // Compares exactly the bytes before the marker; a blank line or a changed indent between
        // them already fails.
        EXPECT_EQ(text.compare(at - c.before.size(), c.before.size(), c.before), 0) << c.marker;
        EXPECT_EQ(text.compare(at + std::string(c.marker).size(), c.after.size(), c.after), 0) << c.marker;
    }
    std::string stripped = text;
    for (const auto& c : cases) stripped.erase(stripped.find(c.marker), std::string(c.marker).size());
    // With the markers taken out, the plain script must come back byte for byte: an empty place
    // adds nothing, not even a line break.
    EXPECT_EQ(stripped, plain);
    // Before the old service is stopped.
    EXPECT_LT(text.find("#afterSelfTest"), text.find("launchctl bootout \"system/$velor_label\"\n"));
}

// Has the form of a SHA-256 in hexadecimal, 64 digits, and is the digest of no particular file.
// The tests only look for it in the text.
const std::string kOldDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(InstallScript, GoldenWithThePreflight) {
    auto plain = rendered("/", kRes + "/helper", kRes, helperLaunchPlist("/"), -1, "");
    // The preflight is added to a finished script and returned as a new one; the result holds the
    // plain text plus what went into the four places.
    auto s = withSelectedCenterPreflight("/", plain, kRes, 501, kOldDigest, "center-n1-c1");
    ASSERT_TRUE(s) << s.error().what();
    test::expectGoldenIn("update", "install-helper-preflight.sh", s->text());
    auto syntax = sh("exec /bin/sh -n /dev/stdin <<'EOF'\n" + s->text() + "EOF\n");
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->status, 0) << syntax->out << syntax->err;
}

// Values a shell must not split or run, the legacy channel check on and a
// chosen channel: the whole text, byte for byte.
TEST(InstallScript, GoldenWithAwkwardValues) {
    const std::string root = "/tmp/it's a root";
    // Outside quotes $(touch x) and `y` would run as commands, here with root's rights, and the $z
    // in the channel id would vanish as an unset variable.
    const std::string res = "/Users/o'neil/$(touch x) `y`/Велор.app/Contents/Resources";
    auto plain = rendered(root, res + "/helper", res, helperLaunchPlist(root), 3, "lab-'3' $z");
    auto s = withSelectedCenterPreflight(root, plain, res, 502, kOldDigest, "center-'n1' c1");
    ASSERT_TRUE(s) << s.error().what();
    test::expectGoldenIn("update", "install-helper-awkward.sh", s->text());
    auto syntax = sh("exec /bin/sh -n /dev/stdin <<'EOF'\n" + s->text() + "EOF\n");
    // A syntax check can pass while a value is split or expanded, which is why the stored text is
    // compared first.
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->status, 0) << syntax->out << syntax->err;
}

// What the preflight adds, each line where it belongs, with values a shell
// must not split; the rest of the script stays as it was.
TEST(InstallScript, ThePreflightsInsertions) {
    const std::string root = "/tmp/it's a root";
    const std::string res = "/Users/o'neil/My Apps/Велор.app/Contents/Resources";
    const auto plain = rendered(root, res + "/helper", res, helperLaunchPlist(root), -1, "");
    const std::string stage = "\"$velor_stage_dir\"";
    // Both flags start at 0, so a script that fails before the preflight makes cleanup touch
    // neither the route nor the lock. The route's file name carries the console owner's uid, 502
    // here.
    const std::string flags = "velor_route_prepared=0\nvelor_preflight_lock_held=0\nvelor_route='/tmp/it'\"'\"'s a "
                              "root/Library/Application Support/Velor/credentials/502.center-route'\n";
    // The same quoted word must appear in mkdir and in rmdir; if the two differed, the lock would
    // outlive the script and stop the next upgrade.
    const std::string lock = "'/tmp/it'\"'\"'s a root/Library/PrivilegedHelperTools/.Velor-account-upgrade.lock'";
    const std::string preflight = "\"$velor_stage_dir/helper\" -prepare-current-center-route " + stage +
                                  " -expected-console-uid '502' -expected-helper-sha256 '" + kOldDigest + "'";
    struct Case {
        const char* name;
        std::string selected;
        std::string call;  // the preflight's line
    } cases[] = {
        {"the old service's active channel", "", preflight + "\n"},
        {"a chosen channel", "center-'n1' c1", preflight + " -migration-channel-id 'center-'\"'\"'n1'\"'\"' c1'\n"},
    };
    for (const auto& c : cases) {
        // The plain script is const and used by both rows, so filling the places of the result
        // must not change the original.
        auto s = withSelectedCenterPreflight(root, plain, res, 502, kOldDigest, c.selected);
        ASSERT_TRUE(s) << c.name << ": " << s.error().what();
        EXPECT_EQ(s->afterFlags, flags) << c.name;
        // Removal comes before the move, so a route written by the preflight disappears even when
        // nothing was saved. The saved copy is sought with -e or -L, because -e alone is false for
        // a link whose target is missing.
        EXPECT_EQ(s->rollbackOnFailure,
                  "\t\tif [ \"$velor_route_prepared\" = 1 ]; then\n"
                  "\t\t\t'/tmp/it'\"'\"'s a root/bin/rm' -f \"$velor_route\"\n"
                  "\t\t\tif [ -e \"$velor_backup_dir/center-route\" ] || [ -L \"$velor_backup_dir/center-route\" ]; then\n"
                  "\t\t\t\t'/tmp/it'\"'\"'s a root/bin/mv' \"$velor_backup_dir/center-route\" \"$velor_route\"\n"
                  "\t\t\tfi\n"
                  "\t\tfi\n")
            << c.name;
        // Guarded by the flag, so a script that was refused by someone else's lock leaves that
        // lock in place. rmdir works because the lock is an empty folder.
        EXPECT_EQ(s->rollbackAtEnd, "\tif [ \"$velor_preflight_lock_held\" = 1 ]; then\n"
                                    "\t\t'/tmp/it'\"'\"'s a root/bin/rmdir' " + lock + "\n"
                                    "\tfi\n")
            << c.name;
        const std::string block = s->afterSelfTest;
        // The order carries the rules: lock first and its flag right after, files closed to root
        // alone before the call, the old route saved with cp -pP, which keeps its mode and copies
        // a link as a link. The prepared flag follows the call, so a refused preflight does not
        // trigger the route's rollback.
        const std::vector<std::string> lines = {
            "'/tmp/it'\"'\"'s a root/bin/mkdir' " + lock + "\nvelor_preflight_lock_held=1\n",
            "'/tmp/it'\"'\"'s a root/bin/cp' '/Users/o'\"'\"'neil/My Apps/Велор.app/Contents/Resources/b.json' "
            "\"$velor_stage_dir/b.json\"\n",
            "'/tmp/it'\"'\"'s a root/bin/cp' '/Users/o'\"'\"'neil/My Apps/Велор.app/Contents/Resources/b.sig' "
            "\"$velor_stage_dir/b.sig\"\n",
            "'/tmp/it'\"'\"'s a root/usr/sbin/chown' root:wheel \"$velor_stage_dir/b.json\" \"$velor_stage_dir/b.sig\"\n",
            "'/tmp/it'\"'\"'s a root/bin/chmod' 600 \"$velor_stage_dir/b.json\" \"$velor_stage_dir/b.sig\"\n",
            "'/tmp/it'\"'\"'s a root/bin/chmod' 700 \"$velor_stage_dir\" \"$velor_backup_dir\"\n",
            "'/tmp/it'\"'\"'s a root/bin/cp' -pP \"$velor_route\" \"$velor_backup_dir/center-route\"\n",
            c.call + "velor_route_prepared=1\n'/tmp/it'\"'\"'s a root/bin/chmod' 755 \"$velor_stage_dir\"\n",
        };
        // Each search starts where the last match ended, so the lines must come in this order,
        // though others may stand between them.
        size_t at = 0;
        for (const auto& l : lines) {
            auto found = block.find(l, at);
            ASSERT_NE(found, std::string::npos) << c.name << ": " << l << "\nin\n" << block;
            at = found + l.size();
        }
        // The last line must also close the block: the folder goes back to 755 only after the
        // preflight, and nothing may be added behind it unnoticed.
        EXPECT_EQ(at, block.size()) << c.name << ": the block ends with the stage opened again";
        // Nothing else of the script changes.
        helperInstallScript back = *s;
        // Emptying the four places must give the plain script again, which shows that the
        // preflight changes nothing outside them.
        back.afterFlags = back.rollbackOnFailure = back.rollbackAtEnd = back.afterSelfTest = "";
        EXPECT_EQ(back.text(), plain.text()) << c.name;
        auto syntax = sh("exec /bin/sh -n /dev/stdin <<'EOF'\n" + s->text() + "EOF\n");
        ASSERT_TRUE(syntax);
        EXPECT_EQ(syntax->status, 0) << c.name << ": " << syntax->err;
    }
}

// A value the shell would read as it is, but that no path or channel id holds,
// stops the installation before the prompt.
TEST(InstallScript, ThePreflightRefusesControlCharacters) {
    const auto plain = rendered("/", kRes + "/helper", kRes, helperLaunchPlist("/"), -1, "");
    struct Case {
        const char* name;
        // The two values come from different sources, the bundle's path and the chosen channel,
        // and each must be checked by itself: the row with a tab in the path selects no channel at
        // all.
        std::string res, selected;
    } cases[] = {
        {"a line break in the id", kRes, "center-n1\n-c1"},
        {"an escape in the id", kRes, "center-\x1b[2J"},
        {"a tab in the resources", "/Applications/Ве\tлор.app/Contents/Resources", ""},
        {"a delete in the resources", "/Applications/Велор\x7f.app/Contents/Resources", "center-n1-c1"},
    };
    for (const auto& c : cases) {
        // The refusal comes while the script is being made, so no text exists that could reach the
        // prompt.
        auto s = withSelectedCenterPreflight("/", plain, c.res, 501, kOldDigest, c.selected);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message, "недопустимый символ в команде установки") << c.name;
    }
}

// The lab build keeps a running lab channel only when both the installed and
// the staged list still name it at its index; anything else stops the script.
TEST(InstallScript, TheLegacyChannelCheck) {
    test::TempDir dir;
    // The second id has quotes of both kinds, a space and a Cyrillic letter: the check must decode
    // the JSON escapes and the UTF-8 and then compare the plain values.
    const std::string good = R"({"channels":[{"id":"lab-0"},{"id":"lab-'1' \"Ж\""}]})";
    const std::string want = "lab-'1' \"Ж\"";
    struct Case {
        const char* name;
        std::string installed, staged;  // the lists' texts; "-" for no file
        // Counted from zero. The list in good has two channels, so 1 is the last valid index and 2
        // is already past the end; the short staged list has nothing at 1.
        int index;
        bool passes;
    } cases[] = {
        {"both name it", good, good, 1, true},
        {"the installed list differs", R"({"channels":[{"id":"lab-0"},{"id":"lab-2"}]})", good, 1, false},
        {"the staged list differs", good, R"({"channels":[{"id":"lab-1"}]})", 1, false},
        {"past the end", good, good, 2, false},
        {"no installed list", "-", good, 1, false},
        {"not JSON", good, "{\"channels\": ", 1, false},
        {"channels null", R"({"channels":null})", good, 0, false},
        {"a list, not an object", R"([{"id":"lab-0"}])", good, 0, false},
        {"a channel that is not an object", R"({"channels":["lab-0"]})", good, 0, false},
    };
    for (const auto& c : cases) {
        const std::string installed = dir / "installed.json", staged = dir / "staged.json";
        // Both files go before every row, because a list kept from the previous one would stand in
        // for the file that the row says is missing.
        fs::remove(installed);
        fs::remove(staged);
        if (c.installed != "-") test::writeFile(installed, c.installed);
        if (c.staged != "-") test::writeFile(staged, c.staged);
        // The rows with index 0 ask for lab-0, the name in their well-formed list, so the
        // malformed one is the only reason left to fail.
        const std::string id = c.index == 0 ? "lab-0" : want;
        // The arguments follow the order used in the install script: installed list, index, id,
        // staged list. They reach the program through argv, so the id never becomes part of its
        // source.
        platform::ToolRun run{"/usr/bin/python3",
                              {"-c", std::string(legacyChannelCheckProgram()), installed, std::to_string(c.index), id, staged}};
        auto out = platform::runTool(run);
        ASSERT_TRUE(out) << c.name << ": " << out.error().what();
        if (c.passes) {
            EXPECT_EQ(out->status, 0) << c.name << ": " << out->err;
            continue;
        }
        EXPECT_EQ(out->status, 1) << c.name;
        // An uncaught Python exception also exits with 1, so the status alone proves little.
        // Comparing all of the error output shows that malformed input ends in the one message and
        // not in a traceback.
        EXPECT_EQ(out->err, "Активный канал не совпадает со списком; установка остановлена\n") << c.name;
    }
}

// Four characters are escaped: the double quote, the backslash, the line feed and the carriage
// return. Apostrophes and Cyrillic pass unchanged, and other control characters are refused rather
// than rewritten.
TEST(AppleScriptString, EscapesAndRefusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"one\ntwo", "\"one\\ntwo\""},
        {"cr\r", "\"cr\\r\""},
        {"/Users/o'neil/Library/Application Support/Велор", "\"/Users/o'neil/Library/Application Support/Велор\""},
    };
    for (const auto& [text, want] : cases) {
        auto got = appleScriptString(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, want);
    }
    // The length 5 is needed for the text with a NUL: built from the literal alone, the string
    // would end after nul and hold nothing to refuse.
    for (const std::string& bad : {std::string("tab\there"), std::string("nul\0x", 5), std::string("esc\x1b[0m"),
                                   std::string("del\x7f"), std::string("\x01")}) {
        auto got = appleScriptString(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message, "недопустимый символ в команде установки");
        // The refusal has to pass through to the prompt's arguments, so that osascript is never
        // started with part of a command.
        EXPECT_FALSE(administratorPromptArgs(bad));
    }
    auto args = administratorPromptArgs("/bin/sh 'x'");
    ASSERT_TRUE(args);
    // The command is already quoted for the shell, and AppleScript adds its own layer around it:
    // first AppleScript removes the outer quotes, then the shell reads 'x' as one word.
    EXPECT_EQ(*args, (std::vector<std::string>{"-e", "do shell script \"/bin/sh 'x'\" with administrator privileges"}));
}

// Root runs its own copy of the script, and only when the copy is what the
// user helper wrote.
class RootCommand : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the command makes root-owned folders";
        sim.reset();
        // The folder name has an apostrophe and spaces, so the command must quote the script's
        // path for the shell.
        fs::create_directories(dir);
        ::chmod(base.path().c_str(), 0755);
    }
    // Runs the command as root; the marker names the copy the script ran as.
    Result<platform::ToolOutput> run(const std::string& script, const std::string& digest) {
        // The digest is passed separately from the script, so a test can write one text and vouch
        // for another, as if the file had been changed in between.
        test::writeFile(path, script);
        return sh(installRootCommand(sim.path(), path, digest));
    }
    // Collects run folders left behind. The parent folder must exist, because the directory
    // iterator throws otherwise.
    std::vector<std::string> runFolders() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(sim.host("/Library/PrivilegedHelperTools")))
            if (e.path().filename().string().rfind(".Velor-install-script.", 0) == 0) found.push_back(e.path());
        return found;
    }
    const test::SimRoot& sim = test::processSimRoot();
    test::TempDir base;
    const std::string dir = base / "it's a home";
    const std::string path = dir + "/install-helper.sh";
    const std::string marker = base / "ran";
};

TEST_F(RootCommand, RunsTheCheckedCopy) {
    // The script reports the path it runs as and the owner and mode of its folder, then ends with
    // 7, a status that the surrounding command would not produce by itself.
    const std::string script = "printf '%s %s' \"$0\" \"$(stat -c '%u %a' \"$(dirname \"$0\")\")\" > '" + marker + "'\nexit 7\n";
    auto out = run(script, sha256Hex(script));
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_EQ(out->status, 7) << out->err;  // the script's own status comes back
    std::string ran = test::readFile(marker);
    EXPECT_EQ(ran.rfind(sim.host("/Library/PrivilegedHelperTools/.Velor-install-script."), 0), 0u) << ran;
    // Owner 0 and mode 700: no other user can open the folder and exchange the copy between the
    // check and the run.
    EXPECT_NE(ran.find("/install-helper.sh 0 700"), std::string::npos) << ran;
    // The folder is removed although the script failed, and removing it must not replace the
    // status 7 seen above.
    EXPECT_TRUE(runFolders().empty());
    EXPECT_TRUE(fs::exists(path)) << "the user's file is the user helper's to remove";
}

TEST_F(RootCommand, AChangedScriptDoesNotRun) {
    const std::string script = "touch '" + marker + "'\n";
    // The digest belongs to a different text, so the copy succeeds and the comparison after it has
    // to stop the run.
    auto out = run(script, sha256Hex("the script as it was written\n"));
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_EQ(out->status, 1);
    EXPECT_NE(out->err.find("сценарий установки изменился после записи; установка остановлена"), std::string::npos)
        << out->err;
    // The script would only have created this marker, so its absence is the proof that not even
    // its first line ran.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(runFolders().empty());
}

// The user's file can be swapped for anything while the prompt waits; root
// copies only what a script may hold.
TEST_F(RootCommand, AnEndlessFileIsNotCopied) {
    fs::create_directories(dir);
    // Reading /dev/zero never ends, so without a bound on the copy the command would fill the disk
    // or never return.
    fs::create_symlink("/dev/zero", path);
    // Calls the command directly instead of through run(), which would write a script to this path
    // first.
    auto out = sh(installRootCommand(sim.path(), path, sha256Hex("")));
    ASSERT_TRUE(out) << out.error().what();
    EXPECT_EQ(out->status, 1);
    // The message speaks of the copy, not of a changed script: the command gives up while copying
    // and never gets as far as comparing digests.
    EXPECT_NE(out->err.find("сценарий установки не скопирован"), std::string::npos) << out->err;
    EXPECT_TRUE(runFolders().empty());
}

}  // namespace
}  // namespace velor
