// Installing a full archive over a bundle: the swap, its rollback, and the
// entries and bundles that are refused, leaving the bundle as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/update_framework/archive_install.h"
#include "common/read_file.h"
#include "tests/support/paths.h"
#include "tests/update_framework/zip_maker.h"

namespace velor::app::updater {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. An existing file is truncated. A failed write is not
// reported here; it shows only in the test's later expectations.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// build/velor.bundle with build 12 and an old helper, beside nothing else.
struct Site {
    // Comes before bundle, whose initializer uses it, and so is also destroyed after it.
    test::TempDir dir;
    std::string bundle = dir / "velor.bundle";
    Site() {
        fs::create_directories(bundle + "/Resources");
        writeFile(bundle + "/Info.json", "{\"CFBundleIdentifier\": \"org.velor.test\", \"CFBundleVersion\": \"12\"}\n");
        writeFile(bundle + "/Resources/helper", "old helper\n");
        // A file the tests use as a marker: while it exists the old bundle is in place, and once
        // it is gone the folder was replaced as a whole and not merged with the archive.
        writeFile(bundle + "/Resources/old-only", "x");
    }
    // Each call writes the same full.zip beside the bundle, which is why the expected siblings
    // name exactly that file and velor.bundle.
    std::string zip(const std::vector<ZipEntry>& entries) {
        std::string path = dir / "full.zip";
        test::makeZip(path, entries);
        return path;
    }
    // An unreadable or missing Info.json gives an empty string, so a search for a build number in
    // it fails instead of throwing.
    std::string info() const { return readFileUpTo(bundle + "/Info.json", 4096).value_or(""); }
    // Every name in the folder beside the bundle: no staging or backup left behind.
    std::vector<std::string> siblings() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        // A directory iterator gives names in no fixed order, so they are sorted before being
        // compared with a literal list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(ArchiveInstall, ReplacesTheBundleAndKeepsExecutableModes) {
    Site s;
    // The members are the archive, the bundle, the build number the archive must carry, and the
    // rename to use, left empty here. The last test but two supplies one of its own.
    auto out = installArchive({s.zip(test::bundleEntries("13")), s.bundle, "13", {}});
    ASSERT_TRUE(out) << out.message;
    EXPECT_NE(s.info().find("\"13\""), std::string::npos);
    EXPECT_FALSE(fs::exists(s.bundle + "/Resources/old-only"));
    struct stat st{};
    ASSERT_EQ(::stat((s.bundle + "/Resources/helper").c_str(), &st), 0);
    // st_mode also holds the file type, so only the nine permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((s.bundle + "/Info.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The bundle folder's own mode matters too: without read and search permission for others, no
    // other user could start anything inside it.
    ASSERT_EQ(::stat(s.bundle.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(s.siblings(), (std::vector<std::string>{"full.zip", "velor.bundle"}));
}

TEST(ArchiveInstall, RefusesArchivesAndLeavesTheBundleAsItWas) {
    // Appends the bad entries to an otherwise acceptable archive of build 13, so the extra entries
    // are the only reason left for a refusal.
    auto with = [](std::vector<ZipEntry> extra) {
        auto e = test::bundleEntries("13");
        for (auto& x : extra) e.push_back(std::move(x));
        return e;
    };
    std::vector<ZipEntry> many = test::bundleEntries("13");
    // Adds the whole allowance on top of the normal entries, so the total is over the limit
    // however few of those there are.
    for (int i = 0; i < kMaxArchiveEntries; ++i) many.push_back({"Resources/f" + std::to_string(i), "x"});
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        // The build number handed to the installer. The row with an empty number sets it to empty
        // as well: both sides then agree, and a mere comparison would let the archive through.
        std::string build = "13";
    } cases[] = {
        {"an absolute name", with({{"/tmp/velor-escape", "x"}})},
        {"a name climbing out", with({{"../escape", "x"}})},
        {"a name climbing out from inside", with({{"Resources/../../escape", "x"}})},
        {"a dot part", with({{"Resources/./x", "x"}})},
        {"an empty part", with({{"Resources//x", "x"}})},
        {"a backslash", with({{"Resources\\..\\x", "x"}})},
        {"a symbolic link", with({{"Resources/link", "/etc/passwd", 0777, true}})},
        {"a link folder to climb through", with({{"Resources/up", "..", 0777, true}, {"Resources/up/x", "x"}})},
        {"a file and a folder of one name", with({{"Resources/helper/", "", 0755}})},
        {"names that differ only in case", with({{"Resources/HELPER", "x"}})},
        {"too many entries", many},
        {"another build number", test::bundleEntries("14")},
        {"an empty build number in Info.json", test::bundleEntries(""), ""},
        {"another application", test::bundleEntries("13", "org.other.app")},
        {"no Info.json", {{"Resources/", "", 0755}, {"Resources/helper", "x", 0755}}},
        {"no Resources folder", {{"Info.json", "{\"CFBundleIdentifier\": \"org.velor.test\", \"CFBundleVersion\": \"13\"}"}}},
        {"a malformed Info.json", with({}) /* replaced below */},
    };
    // Patches the last row by position, so a new case must go above it. Entry 0 has to be
    // Info.json; its text is cut off before the closing brace.
    cases[std::size(cases) - 1].entries[0].content = "{\"CFBundleVersion\": 13";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so nothing one archive leaves behind can change the result
        // of the next.
        Site s;
        std::string before = s.info();
        auto out = installArchive({s.zip(c.entries), s.bundle, c.build, {}});
        EXPECT_FALSE(out);
        EXPECT_EQ(out.failure, InstallFailure::failed);
        EXPECT_EQ(s.info(), before);
        EXPECT_TRUE(fs::exists(s.bundle + "/Resources/old-only"));
        EXPECT_EQ(s.siblings(), (std::vector<std::string>{"full.zip", "velor.bundle"}));
        // These two are the places the escaping names point to: the absolute one, and "../escape"
        // resolved from a folder beside the zip. A file already at the /tmp path would fail each
        // case.
        EXPECT_FALSE(fs::exists("/tmp/velor-escape"));
        EXPECT_FALSE(fs::exists(s.dir / "escape"));
    }
}

TEST(ArchiveInstall, ADamagedArchiveIsRefused) {
    Site s;
    std::string path = s.zip(test::bundleEntries("13"));
    std::string bytes = readFileUpTo(path, 1 << 20).value();
    // XOR with a value other than zero changes each byte it touches. A zip entry starts with 30
    // fixed bytes and its name, so after the nine letters of Info.json the data begins near byte
    // 39, and bytes 40 to 59 leave the headers readable. The refusal must then come from the
    // content.
    for (size_t i = 40; i < 60 && i < bytes.size(); ++i) bytes[i] ^= 0x5a;  // inside the first entry's data
    writeFile(path, bytes);
    EXPECT_FALSE(installArchive({path, s.bundle, "13", {}}));
    writeFile(path, "not a zip at all");
    EXPECT_FALSE(installArchive({path, s.bundle, "13", {}}));
    EXPECT_TRUE(fs::exists(s.bundle + "/Resources/old-only"));
    EXPECT_EQ(s.siblings(), (std::vector<std::string>{"full.zip", "velor.bundle"}));
}

TEST(ArchiveInstall, ASecondRenameThatFailsPutsTheOldBundleBack) {
    Site s;
    int calls = 0;
    auto rename = [&](const char* a, const char* b) {
        // Call 1 moves the old bundle away, call 2 should put the new one in its place, and call 3
        // is the rollback. EIO is not a permission error, so the result stays the general failure
        // and not bundleNotWritable.
        if (++calls == 2) {
            errno = EIO;
            return -1;
        }
        // The other calls really rename, so the rollback is checked on real folders.
        return ::rename(a, b);
    };
    auto out = installArchive({s.zip(test::bundleEntries("13")), s.bundle, "13", rename});
    EXPECT_FALSE(out);
    EXPECT_EQ(out.failure, InstallFailure::failed);
    EXPECT_EQ(calls, 3);  // away, the new one refused, back
    EXPECT_NE(s.info().find("\"12\""), std::string::npos);
    EXPECT_TRUE(fs::exists(s.bundle + "/Resources/old-only"));
    EXPECT_EQ(s.siblings(), (std::vector<std::string>{"full.zip", "velor.bundle"}));
}

TEST(ArchiveInstall, AFolderTheUserCannotWriteIsItsOwnFailure) {
    Site s;
    std::string zip = s.zip(test::bundleEntries("13"));
    // The bundle's folder belongs to root and is closed to others; the installer runs as another user.
    ASSERT_EQ(::chmod(s.dir.path().c_str(), 0755), 0);
    // The other user must be able to read the archive; otherwise the installer would stop there,
    // before it met the closed folder.
    ASSERT_EQ(::chmod(zip.c_str(), 0644), 0);
    // Permission bits do not hold root back. An ordinary user can close its own folder and install
    // directly; root needs the child process below. The mode is put back before the check, as
    // entries cannot be removed from a folder closed to writing.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(s.dir.path().c_str(), 0555), 0);
        auto out = installArchive({zip, s.bundle, "13", {}});
        ::chmod(s.dir.path().c_str(), 0755);
        EXPECT_EQ(out.failure, InstallFailure::bundleNotWritable) << out.message;
        return;
    }
    // Giving up root cannot be undone within a process, so a child does it and the test itself
    // keeps its rights.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // The child reports only through its exit code and leaves with _exit, so no destructor
        // runs in it and the Site folder is still there for the parent's checks.
        auto out = installArchive({zip, s.bundle, "13", {}});
        ::_exit(out.failure == InstallFailure::bundleNotWritable ? 0 : out ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: installed, 2: another failure, 3: no other user";
    // Read by the parent, which sees the folder as the child left it.
    EXPECT_NE(s.info().find("\"12\""), std::string::npos);
}

TEST(ArchiveInstall, EntryNames) {
    // Only a whole part equal to "." or ".." is refused: "a..b" and ".hidden" contain dots but
    // climb nowhere, and bytes outside ASCII are allowed.
    for (const char* ok : {"Info.json", "Resources/helper", "a/b/c", "файл", "a..b", ".hidden"})
        EXPECT_TRUE(safeEntryName(ok)) << ok;
    // The slash at the end of "a/" counts as an empty last part, so a folder entry's name does not
    // pass with its slash on. Control characters, newline and 0x7f among them, are refused as
    // well.
    for (const char* bad : {"", "/x", "..", "../x", "a/..", "a/../b", "./a", "a//b", "a/", "a\\b", "a\nb", "a\x7f"})
        EXPECT_FALSE(safeEntryName(bad)) << bad;
    // One byte past the limit, which counts bytes and not characters.
    EXPECT_FALSE(safeEntryName(std::string(kMaxEntryNameBytes + 1, 'a')));
}

}  // namespace
}  // namespace velor::app::updater
