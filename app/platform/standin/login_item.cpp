/*
 * Simulates login items with one JSON file that holds a record for each application identifier.
 * status and setRegistered both begin with read; setRegistered then changes the record and passes
 * it to write, which loads the whole file again and replaces it, so the records of other
 * identifiers are carried over. Nothing is cached, so a change to the file shows at the next call.
 */
#include "app/platform/standin/login_item.h"

#include <cerrno>

#include "app/platform/standin/sim_home.h"
#include "common/json_reader.h"
#include "common/read_file.h"

namespace velor::app {
namespace {

// A handful of applications' records; anything larger is not ours.
constexpr size_t kMaxRecordsBytes = 64 * 1024;

// Indexed by the value of LoginItemStatus, so the order must follow the enum: requiresApproval is
// 2 and gives "requires_approval". Both read and write depend on it.
const char* const kStatusNames[] = {"not_registered", "enabled", "requires_approval", "not_found"};

Result<std::string> recordsPath() {
    auto folder = simHomeFolder();
    if (!folder) return folder.error();
    return *folder + "/login-items.json";
}

// A missing file gives an empty object, so the first write has something to add to. A malformed
// file is an error, which keeps write from replacing it.
Result<nlohmann::json> readRecords(const std::string& path) {
    auto text = readFileUpTo(path, kMaxRecordsBytes);
    if (!text && text.error().code == ENOENT) return nlohmann::json::object();
    if (!text) return text.error();
    auto j = readJSON(*text);
    if (!j) return fail(path + ": " + j.error().message);
    if (!j->is_object()) return fail(path + ": not an object");
    return j;
}

// Copies one optional field after testing its type with the given member function. An absent key
// leaves out as it was, so the caller's default holds; a present one of another type fails, as
// "needs_approval": 1 does.
template <class T>
velor::Status take(const nlohmann::json& o, const char* key, T& out, bool (nlohmann::json::*is)() const noexcept) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!((*it).*is)()) return fail(std::string("login item: ") + key + " has the wrong type");
    out = it->get<T>();
    return {};
}

}  // namespace

// An identifier without a record gives a default record, not an error.
Result<SimLoginItemRecord> SimLoginItem::read(const std::string& identifier) {
    auto path = recordsPath();
    if (!path) return path.error();
    auto all = readRecords(*path);
    if (!all) return all.error();
    SimLoginItemRecord r;
    auto it = all->find(identifier);
    if (it == all->end()) return r;
    if (!it->is_object()) return fail("login item: not an object");
    // Stands when the record has no status key.
    std::string status = kStatusNames[0];
    // The list is built before the loop runs, so all four fields are taken and then the first
    // failure in this order is returned; a partly filled record never leaves the function.
    for (const velor::Status& st : {take(*it, "status", status, &nlohmann::json::is_string),
                                    take(*it, "needs_approval", r.needsApproval, &nlohmann::json::is_boolean),
                                    take(*it, "register_error", r.registerError, &nlohmann::json::is_string),
                                    take(*it, "unregister_error", r.unregisterError, &nlohmann::json::is_string)})
        if (!st) return st.error();
    for (int i = 0; i < 4; ++i)
        if (status == kStatusNames[i]) {
            r.status = static_cast<LoginItemStatus>(i);
            return r;
        }
    return fail("login item: unknown status " + status);
}

velor::Status SimLoginItem::write(const std::string& identifier, const SimLoginItemRecord& r) {
    auto path = recordsPath();
    if (!path) return path.error();
    auto all = readRecords(*path);
    if (!all) return all.error();
    (*all)[identifier] = {{"status", kStatusNames[static_cast<int>(r.status)]},
                          {"needs_approval", r.needsApproval},
                          {"register_error", r.registerError},
                          {"unregister_error", r.unregisterError}};
    // The dump throws on text that is not valid UTF-8. That happens before writeFileReplacing is
    // entered, so the file is untouched.
    try {
        return writeFileReplacing(*path, all->dump(2) + "\n");
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("login item: ") + e.what());
    }
}

// The port has no way to report an error here, so an unreadable record shows as notFound.
LoginItemStatus SimLoginItem::status() {
    auto r = read(identifier_);
    return r ? r->status : LoginItemStatus::notFound;
}

velor::Status SimLoginItem::setRegistered(bool on) {
    auto r = read(identifier_);
    if (!r) return r.error();
    // A stored error text makes the matching call fail with that text and leaves the record
    // unchanged. With registerError "denied" and unregisterError empty, turning on fails and
    // turning off still works.
    const std::string& refusal = on ? r->registerError : r->unregisterError;
    if (!refusal.empty()) return fail(refusal);
    // needsApproval is not cleared, so turning the item off and on again leads back to
    // requiresApproval.
    if (on)
        r->status = r->needsApproval ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
    else
        r->status = LoginItemStatus::notRegistered;
    return write(identifier_, *r);
}

}  // namespace velor::app
