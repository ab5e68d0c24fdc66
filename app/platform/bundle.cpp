/*
 * Finds the bundle folder that belongs to an executable and turns its Info.json into a Bundle.
 * mainBundle resolves the running executable's path, derives the folder name from it and passes
 * that to loadBundle, which checks the folder before it looks for the file inside. Failures travel
 * back as Result errors, and nothing is kept between calls.
 */
#include "app/platform/bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/read_file.h"

namespace velor::app {
namespace {

// Info.json is a handful of keys; anything larger is not ours.
constexpr size_t kMaxInfoBytes = 64 * 1024;

// A missing key and a JSON null both give an empty optional. Any other type but text is an error:
// "CFBundleVersion": 12 fails, "12" passes.
Result<std::optional<std::string>> optionalText(const nlohmann::json& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(std::string(kBundleInfoFile) + ": " + key + " is not a string");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Bundle> loadBundle(const std::string& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return sysError("stat", folder, errno);
    if (!S_ISDIR(st.st_mode)) return fail("bundle " + folder + " is not a folder", ENOTDIR);
    Bundle b;
    b.folder = folder;

    std::string infoPath = folder + "/" + kBundleInfoFile;
    // Reading one byte past the limit tells a file of exactly 65536 bytes, which passes, from a
    // larger one.
    auto text = readFileUpTo(infoPath, kMaxInfoBytes + 1);
    // This must come before the general error check; the result then has only its folder set.
    if (!text && text.error().code == ENOENT) return b;
    if (!text) return text.error();
    if (text->size() > kMaxInfoBytes) return fail(infoPath + ": too large");
    auto info = readJSON(*text);
    if (!info) return fail(infoPath + ": " + info.error().message);
    if (!info->is_object()) return fail(infoPath + ": not an object");

    auto id = optionalText(*info, "CFBundleIdentifier");
    if (!id) return id.error();
    auto version = optionalText(*info, "CFBundleVersion");
    if (!version) return version.error();
    b.identifier = *id;
    b.version = version->value_or("");
    return b;
}

std::string bundleFolderOf(const std::string& executable) { return executable + kBundleSuffix; }

Result<Bundle> mainBundle() {
    std::error_code ec;
    // The kernel keeps this link, so the path depends neither on how the program was called nor on
    // the working folder.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return sysError("readlink", "/proc/self/exe", ec.value());
    return loadBundle(bundleFolderOf(exe.string()));
}

}  // namespace velor::app
