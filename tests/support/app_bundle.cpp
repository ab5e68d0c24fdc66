/*
 * Lays a release's bundle out on disk and turns it into signed archive bytes. layAppBundle fills
 * the folder, zipFolder packs that folder and reads the finished zip back, and fullArchive hashes
 * and signs the bytes it is given. The steps therefore run in that order, and the data passes
 * between them as a folder, a zip file and a string.
 */
#include "tests/support/app_bundle.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "app/platform/bundle.h"
#include "common/base64.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::test {

namespace fs = std::filesystem;

namespace {

// A copy without its debugging sections: the same program, a smaller archive.
void strippedCopy(const std::string& from, const fs::path& to) {
    pid_t p = spawnProcess({"/usr/bin/objcopy", "--strip-debug", from, to.string()}, ownEnvironment(), "/dev/null",
                           "/dev/null");
    // An objcopy that did not start, gave no exit status within 120 seconds or failed leads to a
    // plain copy, which overwrites partial output.
    auto rc = p > 0 ? waitExit(p, std::chrono::seconds(120)) : std::nullopt;
    if (!rc || *rc != 0) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

}  // namespace

std::string appBundleInfo(int64_t build) {
    return "{\"CFBundleIdentifier\": \"" + std::string(app::kFallbackBundleIdentifier) + "\", \"CFBundleVersion\": \"" +
           std::to_string(build) + "\"}\n";
}

void layAppBundle(const fs::path& folder, int64_t build, const std::string& helper, const std::string& channels) {
    fs::create_directories(folder / "Resources");
    // The temporary stream closes at the end of its statement, so the file is complete on disk
    // before anything packs the folder.
    std::ofstream(folder / "Info.json") << appBundleInfo(build);
    std::ofstream(folder / "Resources/channels.json") << channels;
    fs::copy_file(binDir() + "/velor.bundle/Resources/menubar.svg", folder / "Resources/menubar.svg",
                  fs::copy_options::overwrite_existing);
    strippedCopy(helper, folder / "Resources/helper");
    strippedCopy(binDir() + "/netcore", folder / "Resources/netcore");
}

std::string zipFolder(const fs::path& folder, const fs::path& zipPath) {
    int err = 0;
    // ZIP_TRUNCATE drops the entries of an archive already at zipPath.
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open " + zipPath.string());
    std::vector<fs::path> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder)) entries.push_back(e.path());
    // Directory iteration has no fixed order. Sorting gives a steady one and puts a folder before
    // its contents: Resources, then Resources/helper.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
        std::string name = fs::relative(p, folder).string();
        bool dir = fs::is_directory(p);
        // The two zeros select the whole file. libzip reads it only in zip_close, so the folder
        // must stay in place until then.
        zip_int64_t idx = dir ? zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8)
                              : zip_file_add(z, name.c_str(), zip_source_file(z, p.c_str(), 0, 0), ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // The text belongs to z, so it is copied before zip_discard frees it.
            std::string why = zip_strerror(z);
            zip_discard(z);
            throw std::runtime_error("zip add " + name + ": " + why);
        }
        struct stat st{};
        ::stat(p.c_str(), &st);
        // Unix modes sit in the upper 16 bits: a regular file with 0755 has st_mode 0x81ED, stored
        // as 0x81ED0000.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(st.st_mode) << 16);
        // Fast: what is tested is the bytes arriving, not their size.
        if (!dir) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    }
    // The archive is written here. A failed close leaves z open, so it still has to be discarded.
    if (zip_close(z) != 0) {
        std::string why = zip_strerror(z);
        zip_discard(z);
        throw std::runtime_error("zip_close: " + why);
    }
    return readFile(zipPath);
}

ReleaseArchive fullArchive(std::string bytes) {
    ReleaseArchive a;
    a.kind = "full";
    // Hash and signature are taken before the move below empties bytes.
    a.sha256 = sha256Hex(bytes);
    a.signature = base64Encode(testUpdateSign(bytes));
    a.bytes = std::move(bytes);
    return a;
}

}  // namespace velor::test
