// The update archive's walk: a full.zip installed over a bundle. Whatever the
// archive holds, a refused one leaves the bundle as it was and nothing beside
// it, and an installed one holds only folders and regular files.
//
// An input that starts as a zip does ("PK") is the archive itself. Any other
// is a list of entries, one a line, "MODE NAME" or "MODE NAME=CONTENT" with
// MODE in octal with its file type (100755, 40755, 120777, ...), written into
// an archive here: the walk's checks of names and kinds sit past the zip's own
// checksums, which mutated bytes seldom get through.
#include <sys/stat.h>
#include <zip.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "app/platform/bundle.h"
#include "app/update_framework/archive_install.h"
#include "fuzz/scratch.h"
#include "fuzz/target.h"

namespace velor {
namespace {

constexpr const char* kOldInfo = R"({"CFBundleIdentifier":"com.mossbanker.velor","CFBundleVersion":"12"})";
// A list past the installer's bound of entries is refused by count alone.
constexpr size_t kMaxListed = app::updater::kMaxArchiveEntries + 1;

struct Place {
    fuzz::ScratchFolder scratch;
    std::string parent = scratch / "Applications";
    std::string bundle = parent + "/velor.bundle";
    std::string archive = scratch / "full.zip";

    // The installed bundle of build 12 with one resource.
    void layOut() {
        fuzz::removeScratch(parent);
        fuzz::check(::mkdir(parent.c_str(), 0755) == 0 && ::mkdir(bundle.c_str(), 0755) == 0 &&
                        ::mkdir((bundle + "/Resources").c_str(), 0755) == 0,
                    "the bundle is laid out");
        fuzz::writeScratchFile(bundle + "/Info.json", kOldInfo);
        fuzz::writeScratchFile(bundle + "/Resources/helper", "old");
    }
};

struct Listed {
    unsigned mode = 0;
    std::string name;
    std::string_view content;
    bool added = false;  // libzip took it
};

std::vector<Listed> parseList(std::string_view text) {
    std::vector<Listed> out;
    while (!text.empty() && out.size() < kMaxListed) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        Listed e;
        auto [end, ec] = std::from_chars(line.data(), line.data() + space, e.mode, 8);
        if (ec != std::errc() || end != line.data() + space) continue;
        std::string_view rest = line.substr(space + 1);
        size_t eq = rest.find('=');
        e.name = std::string(rest.substr(0, eq));
        if (eq != std::string_view::npos) e.content = rest.substr(eq + 1);
        if (e.name.empty()) continue;
        out.push_back(std::move(e));
    }
    return out;
}

// The entries as a zip at path; libzip refuses some (a name given twice), and
// those are left out.
void writeArchive(std::vector<Listed>& entries, const std::string& path) {
    // libzip writes no file for an archive of no entries: none is left from before.
    fuzz::removeScratch(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    fuzz::check(z != nullptr, "an archive is made");
    for (auto& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            fuzz::check(src != nullptr, "an entry's source is made");
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(src);
        }
        if (index < 0) continue;
        e.added = zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                   e.mode << 16) == 0;
    }
    if (zip_close(z) != 0) zip_discard(z);
}

size_t entriesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++n;
    }
    return n;
}

VELOR_FUZZ_TARGET(update_archive) {
    static Place place;
    place.layOut();
    const bool raw = input.substr(0, 2) == "PK";
    std::vector<Listed> listed;
    if (raw) {
        fuzz::writeScratchFile(place.archive, input);
    } else {
        listed = parseList(input);
        writeArchive(listed, place.archive);
    }
    app::updater::InstallRequest request;
    request.archive = place.archive;
    request.bundleFolder = place.bundle;
    request.expectedBuild = "13";
    auto outcome = app::updater::installArchive(request);
    // Neither a staging nor a backup folder is left beside the bundle.
    fuzz::check(entriesIn(place.parent) == 1, "a folder left beside the bundle");
    auto b = app::loadBundle(place.bundle);
    fuzz::check(b.has_value(), "the bundle loads after an install");
    if (!outcome) {
        fuzz::check(fuzz::readScratchFile(place.bundle + "/Info.json") == kOldInfo &&
                        fuzz::readScratchFile(place.bundle + "/Resources/helper") == "old" &&
                        entriesIn(place.bundle) == 2 && entriesIn(place.bundle + "/Resources") == 1,
                    "a refused archive changed the bundle");
        return;
    }
    fuzz::check(b->version == "13" && b->identifierOrFallback() == "com.mossbanker.velor",
                "an installed bundle of another build or application");
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(place.bundle)) {
        auto kind = e.symlink_status().type();
        fuzz::check(kind == std::filesystem::file_type::regular || kind == std::filesystem::file_type::directory,
                    "an archive unpacked something else than files and folders");
        if (kind == std::filesystem::file_type::regular) ++files;
    }
    if (raw) return;
    // A listed archive unpacks to exactly its files, each with its bytes and
    // executable as its mode says.
    size_t listedFiles = 0;
    for (const auto& e : listed) {
        if (!e.added || e.name.back() == '/') continue;
        ++listedFiles;
        const std::string path = place.bundle + "/" + e.name;
        fuzz::check(fuzz::readScratchFile(path) == e.content, "an entry unpacked to other bytes");
        struct stat st{};
        fuzz::check(::lstat(path.c_str(), &st) == 0 && ((st.st_mode & 0111) != 0) == ((e.mode & 0111) != 0),
                    "an entry unpacked with another mode");
    }
    fuzz::check(files == listedFiles, "an install holds files the archive did not list");
}

}  // namespace
}  // namespace velor
