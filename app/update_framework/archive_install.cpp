/*
 * Replaces an installed bundle folder with the contents of a zip archive. installArchive drives
 * the work: it makes a staging folder beside the bundle, lets unpack fill it, lets checkLayout
 * compare it with the installed bundle, and then swaps the two by rename. The helpers only report
 * a failure; clearing the staging folder is left to installArchive. The whole entry list is vetted
 * before the first file is written, so a refused list leaves the staging folder empty.
 */
#include "app/update_framework/archive_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "app/platform/bundle.h"

namespace velor::app::updater {
namespace {

InstallOutcome failed(std::string message) { return {InstallFailure::failed, std::move(message)}; }

std::string errnoText(const std::string& what, int e) { return what + ": " + std::strerror(e); }

bool notWritable(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Parent and last part of a folder path, used to name siblings of the bundle: "/opt/App/" gives
// {"/opt", "App"}, "/App" gives {"/", "App"}, and a bare "App" gives {".", "App"}.
std::pair<std::string, std::string> splitFolder(const std::string& folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    auto slash = f.rfind('/');
    if (slash == std::string::npos) return {".", f};
    return {slash == 0 ? "/" : f.substr(0, slash), f.substr(slash + 1)};
}

std::string lowerASCII(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The archive is only read, so there is nothing to write back and it is discarded, not closed with
// zip_close.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// What the first pass of unpack settles about an entry; the second pass creates files from these
// values alone.
struct Entry {
    zip_uint64_t index = 0;
    std::string name;  // without a trailing "/"
    bool directory = false;
    bool executable = false;
};

// Every directory above name, from the top, made inside root.
bool makeParents(const std::string& root, const std::string& name, std::string& why) {
    // For "a/b/c.txt" the loop stops at both slashes and makes root/a, then root/a/b. The part
    // after the last slash is left to the caller.
    size_t pos = 0;
    while ((pos = name.find('/', pos)) != std::string::npos) {
        std::string dir = root + "/" + name.substr(0, pos);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            why = errnoText("mkdir " + dir, errno);
            return false;
        }
        // mkdir also reports EEXIST for a file or a link. lstat does not follow links, so only a
        // real folder passes and nothing is written through a link.
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why = "not a folder in the archive: " + name.substr(0, pos);
            return false;
        }
        ++pos;
    }
    return true;
}

// Expects root to exist. The first pass checks names, kinds, repeats and declared sizes; the
// second writes. A failure in the second pass leaves what was already written for the caller to
// remove.
InstallOutcome unpack(const std::string& archive, const std::string& root) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        // The text belongs to ze, so it is copied before zip_error_fini releases it.
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return failed("archive does not open: " + text);
    }
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 1) return failed("archive is empty");
    if (count > kMaxArchiveEntries) return failed("archive has too many entries");

    std::vector<Entry> entries;
    std::set<std::string> seen;
    uint64_t declaredTotal = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return failed("archive entry unreadable");
        std::string raw = st.name;
        Entry e;
        e.index = static_cast<zip_uint64_t>(i);
        e.directory = !raw.empty() && raw.back() == '/';
        // Only one slash is cut: "a/" becomes "a", while "a//" becomes "a/", whose empty last part
        // safeEntryName refuses.
        e.name = e.directory ? raw.substr(0, raw.size() - 1) : raw;
        if (!safeEntryName(e.name)) return failed("archive entry name refused: " + raw);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(za.get(), e.index, 0, &opsys, &attributes) != 0)
            return failed("archive entry attributes unreadable: " + raw);
        if (opsys == ZIP_OPSYS_UNIX) {
            // For entries made on Unix the upper 16 bits hold the file mode: 0x81ED0000 gives
            // 0100755, a regular file that is executable.
            mode_t mode = static_cast<mode_t>(attributes >> 16);
            mode_t type = mode & S_IFMT;
            // Links, devices and pipes are never unpacked; an entry's kind must agree with its name.
            if (type != 0 && type != (e.directory ? S_IFDIR : S_IFREG))
                return failed("archive entry of another kind refused: " + raw);
            // Any one of the three execute bits is enough. Entries from other systems keep false
            // and come out as 0644.
            e.executable = (mode & 0111) != 0;
        }
        // Two entries for one path, also in letters of another case (the Mac's
        // file system does not tell them apart).
        if (!seen.insert(lowerASCII(e.name)).second) return failed("archive entry repeated: " + raw);
        if (!e.directory) {
            if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxEntryBytes) return failed("archive entry too large: " + raw);
            // The sum cannot overflow: it is checked after each addition, and one entry adds at
            // most kMaxEntryBytes.
            declaredTotal += st.size;
            if (declaredTotal > kMaxUnpackedBytes) return failed("archive unpacks too large");
        }
        entries.push_back(std::move(e));
    }

    uint64_t written = 0;
    std::vector<char> buf(65536);
    for (const auto& e : entries) {
        std::string why;
        // The added slash makes makeParents create the directory entry itself, not just the
        // folders above it.
        if (!makeParents(root, e.name + (e.directory ? "/" : ""), why)) return failed(why);
        if (e.directory) continue;
        std::string path = root + "/" + e.name;
        // O_EXCL makes the creation fail if anything is already at the path, for instance when the
        // file system treats two names as one.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.executable ? 0755 : 0644);
        if (fd < 0) return failed(errnoText("create " + path, errno));
        std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), e.index, 0));
        if (!zf) {
            ::close(fd);
            return failed("archive entry does not open: " + e.name);
        }
        uint64_t entryBytes = 0;
        for (;;) {
            zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
            if (n < 0) {
                ::close(fd);
                return failed("archive entry damaged: " + e.name);
            }
            if (n == 0) break;
            entryBytes += static_cast<uint64_t>(n);
            written += static_cast<uint64_t>(n);
            // The sizes in the directory are the archive's word; what it unpacks to is bounded all the same.
            if (entryBytes > kMaxEntryBytes || written > kMaxUnpackedBytes) {
                ::close(fd);
                return failed("archive unpacks too large");
            }
            const char* p = buf.data();
            // write may take fewer bytes than asked, so the rest is offered again until the piece
            // is used up.
            zip_int64_t left = n;
            while (left > 0) {
                ssize_t w = ::write(fd, p, static_cast<size_t>(left));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    // Kept before close, which may change errno.
                    int we = errno;
                    ::close(fd);
                    return failed(errnoText("write " + path, we));
                }
                p += w;
                left -= w;
            }
        }
        // The mode asked for at creation went through the umask.
        if (::fchmod(fd, e.executable ? 0755 : 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0)
            return failed(errnoText("finish " + path, errno));
    }
    return {};
}

// The new bundle must load, carry the expected build and have the identifier of the one it
// replaces. It runs before the swap, so a refusal leaves the installed bundle untouched.
InstallOutcome checkLayout(const std::string& staging, const std::string& current, const std::string& build) {
    auto fresh = loadBundle(staging);
    if (!fresh) return failed("unpacked bundle unreadable: " + fresh.error().message);
    // Builds compare as text, not as numbers: "0102" does not match "102". An empty expectation
    // matches nothing.
    if (build.empty() || fresh->version != build)
        return failed("unpacked bundle has build \"" + fresh->version + "\", not \"" + build + "\"");
    auto old = loadBundle(current);
    if (!old) return failed("bundle unreadable: " + old.error().message);
    if (fresh->identifierOrFallback() != old->identifierOrFallback())
        return failed("unpacked bundle is another application: " + fresh->identifierOrFallback());
    struct stat st{};
    if (::lstat(fresh->resources().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failed("unpacked bundle has no Resources folder");
    return {};
}

// Errors are dropped on purpose of the signature: a folder that cannot be removed does not change
// the outcome already decided.
void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace

// Takes the name without its trailing slash; unpack cuts that off first.
bool safeEntryName(const std::string& name) {
    if (name.empty() || name.size() > kMaxEntryNameBytes || name.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part covers "a//b" as well as a name that still ends in "/".
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Read as unsigned, so the bytes of UTF-8 letters, 0x80 and above, are not taken for negative
    // values and refused as control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

InstallOutcome installArchive(const InstallRequest& request) {
    std::function<int(const char*, const char*)> rename = request.rename;
    // Without a replacement in the request, the system's own rename does the swap.
    if (!rename) rename = [](const char* a, const char* b) { return ::rename(a, b); };
    auto [parent, base] = splitFolder(request.bundleFolder);
    const std::string bundle = parent + "/" + base;

    struct stat st{};
    // lstat looks at the path itself, so a link to a bundle folder is refused too.
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed("no bundle folder at " + bundle);
    // The swap renames the bundle inside its parent, so that folder must take
    // new entries; root passes access() anyway and meets the failure at mkdtemp.
    if (::access(parent.c_str(), W_OK) != 0 && notWritable(errno))
        return {InstallFailure::bundleNotWritable, errnoText("bundle folder " + parent, errno)};

    // A sibling of the bundle is on the parent's file system, where rename can move a whole folder
    // in one step. The leading dot hides it from plain listings.
    std::string stagingTemplate = parent + "/." + base + ".update-XXXXXX";
    std::vector<char> st1(stagingTemplate.begin(), stagingTemplate.end());
    st1.push_back('\0');
    if (!::mkdtemp(st1.data())) {
        // Saved first, because building the message or cleaning up may change errno. The same is
        // done at each failure below.
        int e = errno;
        if (notWritable(e)) return {InstallFailure::bundleNotWritable, errnoText("bundle folder " + parent, e)};
        return failed(errnoText("staging folder in " + parent, e));
    }
    const std::string staging = st1.data();
    // mkdtemp made it 0700; the bundle is readable by everyone.
    ::chmod(staging.c_str(), 0755);

    if (auto u = unpack(request.archive, staging); !u) {
        removeTree(staging);
        return u;
    }
    // The staging folder is checked against the bundle still in place, so this has to come before
    // the first rename.
    if (auto c = checkLayout(staging, bundle, request.expectedBuild); !c) {
        removeTree(staging);
        return c;
    }

    // mkdtemp reserves an unused name by creating an empty folder, which the old bundle then takes
    // over.
    std::string backupTemplate = parent + "/." + base + ".previous-XXXXXX";
    std::vector<char> bt(backupTemplate.begin(), backupTemplate.end());
    bt.push_back('\0');
    if (!::mkdtemp(bt.data())) {
        int e = errno;
        removeTree(staging);
        return failed(errnoText("backup folder in " + parent, e));
    }
    const std::string backup = bt.data();
    // A folder renames over an empty one.
    if (rename(bundle.c_str(), backup.c_str()) != 0) {
        int e = errno;
        removeTree(staging);
        ::rmdir(backup.c_str());
        if (notWritable(e)) return {InstallFailure::bundleNotWritable, errnoText("move " + bundle, e)};
        return failed(errnoText("move " + bundle, e));
    }
    // From the first rename until this one succeeds nothing stands at the bundle path, so a
    // failure here at once tries to move the old bundle back.
    if (rename(staging.c_str(), bundle.c_str()) != 0) {
        int e = errno;
        std::string why = errnoText("move the new bundle to " + bundle, e);
        // If even that fails, the backup is kept and the message tells where it is.
        if (rename(backup.c_str(), bundle.c_str()) != 0)
            why += "; the previous bundle stays at " + backup + ": " + std::strerror(errno);
        removeTree(staging);
        return failed(why);
    }
    // The old bundle is deleted only once the new one is in place.
    removeTree(backup);
    return {};
}

}  // namespace velor::app::updater
