// Zip archives for the updater's tests, written with libzip: regular files,
// folders, and the entries the installer must refuse (links, odd names).
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/read_file.h"

namespace velor::test {

struct ZipEntry {
    std::string name;     // a trailing "/" makes a folder
    std::string content;  // for files and links (the link's target)
    unsigned mode = 0644;
    bool link = false;
};

inline std::string makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open " + path);
    for (const auto& e : entries) {
        zip_int64_t idx;
        bool folder = !e.name.empty() && e.name.back() == '/';
        if (folder) {
            idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The bytes stay in entries until zip_close reads them.
            zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            idx = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
            if (idx < 0) zip_source_free(src);
        }
        if (idx < 0) {
            throw std::runtime_error(std::string("zip add ") + e.name + ": " + zip_strerror(z));
        }
        unsigned type = e.link ? S_IFLNK : folder ? S_IFDIR : S_IFREG;
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>((type | e.mode) << 16));
    }
    if (zip_close(z) != 0) {
        std::string why = zip_strerror(z);
        zip_discard(z);
        throw std::runtime_error("zip_close: " + why);
    }
    auto bytes = readFileUpTo(path, 512u << 20);
    if (!bytes) throw std::runtime_error("read " + path);
    return *bytes;
}

// A bundle of this build number: Info.json, the user helper and a file of resources.
inline std::vector<ZipEntry> bundleEntries(const std::string& build, const std::string& identifier = "org.velor.test") {
    return {
        {"Info.json", "{\"CFBundleIdentifier\": \"" + identifier + "\", \"CFBundleVersion\": \"" + build + "\"}\n"},
        {"Resources/", "", 0755},
        {"Resources/helper", "#!/bin/sh\necho new helper " + build + "\n", 0755},
        {"Resources/channels.json", "{\"channels\": []}\n"},
    };
}

}  // namespace velor::test
