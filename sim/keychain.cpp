/*
 * Stores each user's simulated keychain as one JSON file and looks up, replaces or removes items
 * in it. A change loads the whole store, edits it in memory and writes it back through a temporary
 * file. Lookups share the same file checks but answer with keychain status codes instead of error
 * texts. A non-zero "fail" member makes lookups return that number, while changes still work, so
 * it can be set back to 0.
 */
#include "sim/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace velor::sim {

namespace {

using nlohmann::json;

constexpr size_t kMaxStore = 64 * 1024;

// Status 0 with empty text stands for a missing file as well as an empty one; both callers treat
// that as a store without items.
struct StoreText {
    int status = 0;  // 0: text holds the store (empty when there is none)
    std::string text;
};

StoreText readStore(const std::string& path, uid_t uid) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting for a writer if the path is a FIFO, which the check below then rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? StoreText{} : StoreText{kKeychainNotAvailable, ""};
    struct stat st{};
    StoreText out;
    // Checked on the open descriptor, so the answers belong to the very file that is read. The
    // mode must be exactly 0600: 0640 is refused, and so is 0400.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0600 ||
        st.st_size > static_cast<off_t>(kMaxStore)) {
        ::close(fd);
        return {kKeychainNotAvailable, ""};
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The file may grow after fstat, so the limit is applied again to what was really read;
        // exactly kMaxStore bytes still pass.
        if (n < 0 || out.text.size() + static_cast<size_t>(n) > kMaxStore) {
            out = {kKeychainNotAvailable, ""};
            break;
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<json> loadStore(const std::string& root, uid_t uid) {
    StoreText s = readStore(keychainPath(root, uid), uid);
    if (s.status != 0) return fail("keychain store of user " + std::to_string(uid) + " is not usable");
    if (s.text.empty()) return json{{"fail", 0}, {"items", json::array()}};
    auto j = readJSON(s.text);
    // Edits use "items" as an array without looking again, so a store of another shape must be
    // stopped here.
    if (!j || !j->is_object() || !j->contains("items") || !(*j)["items"].is_array())
        return fail("keychain store of user " + std::to_string(uid) + " is damaged");
    return *j;
}

Status saveStore(const std::string& root, uid_t uid, const json& store) {
    std::string path = keychainPath(root, uid);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return fail("mkdir " + path + ": " + ec.message());
    // Written beside the store and then renamed over it, so a reader finds either the old document
    // or the new one, not a part. A leftover temporary file would make the O_EXCL open fail.
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("open", tmp, errno);
    std::string text = store.dump();
    // Owner and mode are set to what readStore demands; otherwise the next load would refuse the
    // file. The group id of -1 leaves the group unchanged.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchown(fd, uid, static_cast<gid_t>(-1)) == 0 &&
              ::fchmod(fd, 0600) == 0;
    int e = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // If the writing went well, the failure is that of rename, and its errno replaces the one
        // saved before close.
        if (ok) e = errno;
        ::unlink(tmp.c_str());
        return sysError("write", path, e);
    }
    return {};
}

bool sameItem(const json& item, const std::string& service, const std::string& account) {
    // value() throws on anything but an object, hence the test in front. A missing member reads as
    // "" and so matches an empty name.
    return item.is_object() && item.value("service", "") == service && item.value("account", "") == account;
}

Status editStore(const std::string& root, uid_t uid, const std::function<void(json&)>& edit) {
    auto store = loadStore(root, uid);
    // A store that cannot be loaded is left on disk untouched, and the edit does not run.
    if (!store) return store.error();
    edit(*store);
    return saveStore(root, uid, *store);
}

}  // namespace

std::string keychainPath(const std::string& root, uid_t uid) {
    return root + "/.macsim/keychain/" + std::to_string(uid) + ".json";
}

Status setKeychainItem(const std::string& root, uid_t uid, const std::string& service, const std::string& account,
                       const std::string& data) {
    return editStore(root, uid, [&](json& s) {
        json& items = s["items"];
        // Removes every match, duplicates included, so that the push below leaves one entry. erase
        // invalidates the iterator and returns the next one to go on with.
        for (auto it = items.begin(); it != items.end();) it = sameItem(*it, service, account) ? items.erase(it) : it + 1;
        // Kept as hex because the data may be arbitrary bytes, while JSON strings must be valid
        // UTF-8; the letter A is stored as 41.
        items.push_back({{"service", service}, {"account", account}, {"data_hex", toHex(data)}});
    });
}

Status removeKeychainItem(const std::string& root, uid_t uid, const std::string& service, const std::string& account) {
    return editStore(root, uid, [&](json& s) {
        json& items = s["items"];
        // Finding no match is a success too, and the store is still written, even for a user who
        // had none.
        for (auto it = items.begin(); it != items.end();) it = sameItem(*it, service, account) ? items.erase(it) : it + 1;
    });
}

Status setKeychainFailure(const std::string& root, uid_t uid, int status) {
    return editStore(root, uid, [&](json& s) { s["fail"] = status; });
}

KeychainAnswer readKeychainItem(const std::string& root, uid_t uid, const std::string& service,
                                const std::string& account) {
    StoreText s = readStore(keychainPath(root, uid), uid);
    if (s.status != 0) return {s.status, ""};
    if (s.text.empty()) return {kKeychainItemNotFound, ""};
    auto j = readJSON(s.text);
    if (!j || !j->is_object()) return {kKeychainNotAvailable, ""};
    // Tested before the items, so the set status wins whether or not the item exists. A value that
    // is not an integer is ignored.
    if (auto f = j->find("fail"); f != j->end() && f->is_number_integer() && f->get<int64_t>() != 0)
        return {static_cast<int>(f->get<int64_t>()), ""};
    auto items = j->find("items");
    if (items == j->end() || !items->is_array()) return {kKeychainNotAvailable, ""};
    for (const auto& item : *items) {
        if (!sameItem(item, service, account)) continue;
        auto hex = item.find("data_hex");
        // The item is there but unreadable, which is reported as an unusable keychain and not as a
        // missing item.
        if (hex == item.end() || !hex->is_string()) return {kKeychainNotAvailable, ""};
        auto data = fromHex(hex->get<std::string>());
        if (!data) return {kKeychainNotAvailable, ""};
        return {0, *data};
    }
    return {kKeychainItemNotFound, ""};
}

}  // namespace velor::sim
