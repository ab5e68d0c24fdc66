/*
 * Records short diagnostic events, keeps them in a private queue file and uploads them in batches
 * through the account's channel. A recorder works out the current owner, filters the fields and
 * hands the event to the queue, which saves it and may wake the sender thread. The sender applies
 * the owner rule again, copies a batch, sends it without holding the queue lock and then removes
 * what was delivered. The queue lock and the account lock are taken one after the other, not
 * nested. Start-up settles the installation identity first, since without it there is no queue and
 * the recorders do nothing.
 */
#include "helper/account/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "helper/account/center.h"
#include "helper/account/center_account.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/export.h"
#include "helper/journal.h"
#include "platform/platform.h"

namespace velor {

using ordered_json = nlohmann::ordered_json;

namespace {

// Counted in bytes after trimming, while the device name limit below counts code points.
constexpr size_t kFieldLimit = 256;
constexpr size_t kDeviceNameChars = 64;
constexpr int64_t kCodeLengthLimit = 32;
constexpr size_t kIdentityFileLimit = 4096;
constexpr size_t kIORegLimit = 1 << 20;
constexpr int kIORegDepth = 64;
constexpr auto kSenderTimer = std::chrono::seconds(30);
// Rest after each pass, so a burst of urgent events cannot start uploads back to back.
constexpr auto kSenderPause = std::chrono::seconds(10);
constexpr auto kUploadRetryFloor = std::chrono::seconds(30);
constexpr auto kUploadRetryCeiling = std::chrono::seconds(300);

// A starts-with test. Account owners are hexadecimal hashes and contain no colon, so the two kinds
// of owner cannot be confused.
bool pendingOwner(std::string_view owner) { return owner.rfind(kPendingOwnerPrefix, 0) == 0; }

// Socket-level failures: a node or channel that could not be reached or
// dropped the connection.
bool networkError(const Error& e) {
    // Matched against the error's numeric code. ETIMEDOUT is absent because diagnosticCode asks
    // isTimeout before it comes here.
    static const std::set<int> codes = {ECONNREFUSED, ECONNRESET,  ECONNABORTED, ENETUNREACH, EHOSTUNREACH,
                                        ENETDOWN,     EHOSTDOWN,   EPIPE,        ENOTCONN,    EADDRNOTAVAIL};
    if (codes.count(e.code)) return true;
    // Errors that carry no such code are recognised by how their message begins; the same words
    // further inside a message do not count.
    for (const char* op : {"dial tcp ", "read tcp ", "write tcp "})
        if (e.message.rfind(op, 0) == 0) return true;
    return false;
}

bool atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 in addresses
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts runs of atext joined by single dots. A domain needs no dot, so "user@localhost" passes
// as an address.
bool dotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            // Reading s[i - 1] is in range because a leading dot was already refused above, so i
            // is at least 1 here.
            if (s[i - 1] == '.') return false;
        } else if (!atext(c)) {
            return false;
        }
    }
    return true;
}

// Checks the quoted form of a local part, including both quote marks. Inside, a bare quote or a
// control character other than tab is refused, and a backslash takes the next character with it.
bool quotedString(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            // The escaped character must lie before the closing quote. In the four characters "a\"
            // the backslash is at 2, i becomes 3 and 3 + 1 reaches the size, so the text is
            // refused: its last quote is escaped and nothing closes the string.
            if (++i + 1 >= s.size()) return false;
            unsigned char q = static_cast<unsigned char>(s[i]);
            if (q < 0x20 && q != '\t') return false;
            continue;
        }
        if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Checks only the brackets and the characters between them; whether the content is a real IP
// address is not tested.
bool domainLiteral(std::string_view s) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
    for (unsigned char c : s.substr(1, s.size() - 2))
        if (c <= 0x20 || c == '[' || c == ']' || c == '\\' || c == 0x7f) return false;
    return true;
}

// The first n code points of UTF-8 text (bytes of a broken sequence count one each).
std::string firstChars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three;
        // 0xF0 >> 3 is 30, so four. A stray continuation byte falls through to one.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        // A missing continuation byte cuts the length back to one, which also ends this loop. The
        // bytes after it are then examined afresh as possible lead bytes.
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) len = 1;
        i += len;
        ++count;
    }
    return std::string(s.substr(0, i));
}

Result<std::string> randomHex16(const RandomSource& random) {
    unsigned char raw[16];
    // An empty function object is refused like a failed read, so no identity is built from
    // uninitialised bytes.
    if (!random || !random(raw, sizeof raw)) return fail("random source unavailable");
    return toHex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

// --- records ---

ordered_json diagnosticEventJSON(const diagnosticEvent& e) {
    // Used for both the queue file and the upload, so a renamed key changes both and must be
    // matched in decodeDiagnosticDisk. Members left out here read back as their defaults, which
    // lets an event survive the round trip unchanged.
    ordered_json j = ordered_json::object();
    j["id"] = e.ID;
    j["at"] = e.At;
    j["kind"] = e.Kind;
    j["result"] = e.Result;
    if (!e.Code.empty()) j["code"] = e.Code;
    if (!e.NodeID.empty()) j["node_id"] = e.NodeID;
    if (!e.PreviousNodeID.empty()) j["previous_node_id"] = e.PreviousNodeID;
    if (!e.Fields.empty()) {
        ordered_json f = ordered_json::object();
        for (const auto& [k, v] : e.Fields) f[k] = v;
        j["fields"] = std::move(f);
    }
    if (e.CodeLength != 0) j["code_length"] = e.CodeLength;
    return j;
}

std::string encodeDiagnosticDisk(const diagnosticDisk& d) {
    ordered_json j = ordered_json::object();
    j["owner"] = d.owner;
    j["events"] = ordered_json::array();
    for (const auto& e : d.events) j["events"].push_back(diagnosticEventJSON(e));
    // With the default handler dump throws on invalid UTF-8. Replacing the bad bytes lets an event
    // with a broken device name still be saved.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<diagnosticDisk> decodeDiagnosticDisk(std::string_view text) {
    auto doc = readOrderedJSON(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("diagnostic queue: not an object");
    // Both readers treat a missing or null member as fine and leave the default in place; only a
    // value of the wrong type returns false.
    auto str = [](const ordered_json& o, const char* key, std::string& out) -> bool {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto integer = [](const ordered_json& o, const char* key, int64_t& out) -> bool {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return true;
        if (!it->is_number_integer()) return false;
        out = it->get<int64_t>();
        return true;
    };
    diagnosticDisk d;
    if (!str(*doc, "owner", d.owner)) return fail("diagnostic queue: owner");
    auto events = doc->find("events");
    // No events member, or a null one, is an empty queue that still keeps its owner.
    if (events == doc->end() || events->is_null()) return d;
    if (!events->is_array()) return fail("diagnostic queue: events");
    for (const auto& ej : *events) {
        if (!ej.is_object()) return fail("diagnostic queue: event");
        diagnosticEvent e;
        bool ok = str(ej, "id", e.ID) && integer(ej, "at", e.At) && str(ej, "kind", e.Kind) &&
                  str(ej, "result", e.Result) && str(ej, "code", e.Code) && str(ej, "node_id", e.NodeID) &&
                  str(ej, "previous_node_id", e.PreviousNodeID) && integer(ej, "code_length", e.CodeLength);
        if (!ok) return fail("diagnostic queue: event");
        if (auto f = ej.find("fields"); f != ej.end() && !f->is_null()) {
            if (!f->is_object()) return fail("diagnostic queue: fields");
            for (auto it = f->begin(); it != f->end(); ++it) {
                if (!it.value().is_string()) return fail("diagnostic queue: fields");
                e.Fields[it.key()] = it.value().get<std::string>();
            }
        }
        d.events.push_back(std::move(e));
    }
    return d;
}

// --- small rules ---

std::string diagnosticOwner(std::string_view token) { return token.empty() ? std::string() : sha256Hex(token); }

// A provider refusal is looked for first and reduced to a small fixed set of codes, with
// "rejected" for the rest, so arbitrary provider text does not reach an event. Timeouts come
// before network errors because a timed-out dial may also begin with "dial tcp ".
std::string diagnosticCode(const Error& e) {
    if (const centerAPIError* refusal = findCenterAPIError(e)) {
        const std::string& c = refusal->Code;
        if (c == "expired" || c == "code_expired") return "expired";
        if (c == "code_used" || c == "already_used") return "used";
        if (c == "device_limit" || c == "invalid_code" || c == "unauthorized") return c;
        return "rejected";
    }
    if (isTimeout(e)) return "timeout";
    if (networkError(e)) return "network";
    return "unknown";
}

bool bareMailAddress(std::string_view v) {
    // The last @ divides the address, since a quoted local part may contain one itself: "a@b"@c.d
    // splits into "a@b" and c.d.
    size_t at = v.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = v.substr(0, at), domain = v.substr(at + 1);
    return (dotAtom(local) || quotedString(local)) && (dotAtom(domain) || domainLiteral(domain));
}

std::map<std::string, std::string> diagnosticFields(const std::map<std::string, std::string>& fields) {
    std::map<std::string, std::string> out;
    for (const auto& [key, raw] : fields) {
        std::string v = trimSpace(raw);
        // The explicit length 3 is needed to make NUL part of the searched set. A value over the
        // byte limit is dropped whole, so a 300-byte device name is left out and not shortened to
        // 64 characters.
        if (v.size() > kFieldLimit || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
        if (key == "email" && bareMailAddress(v)) out[key] = v;
        if (key == "device_name") out[key] = firstChars(v, kDeviceNameChars);
    }
    return out;
}

std::string diagnosticNode(UserApp& app, int index) {
    if (!app.account || index < 0) return {};
    CenterAccount& a = *app.account;
    // Held while the profile's nodes are walked. Callers must not already hold this mutex.
    std::lock_guard lk(a.mu);
    ChannelList list = app.channels();
    if (!list || static_cast<size_t>(index) >= list->size()) return {};
    const std::string& id = (*list)[static_cast<size_t>(index)].ID;
    for (const auto& node : a.profile.Nodes)
        for (const auto& c : node.Channels)
            if ("center-" + node.NodeID + "-" + c.ID == id) return node.NodeID;
    return {};
}

std::chrono::seconds nextDiagnosticRetry(std::chrono::seconds retry, bool sent) {
    if (sent) return std::chrono::seconds(0);
    // Repeated failures starting from 0 wait 30, 60, 120, 240 and then 300 seconds, where it
    // stays.
    return std::clamp<std::chrono::seconds>(retry * 2, kUploadRetryFloor, kUploadRetryCeiling);
}

// --- identity and fingerprint ---

Result<std::string> diagnosticInstallationID(const std::string& dir, const RandomSource& random) {
    const std::string path = dir + "/diagnostic-installation-id";
    // The file must hold 16 bytes in hexadecimal, with surrounding white space allowed. A damaged
    // identity is an error and is not replaced by a new one, and initDiagnostics then leaves
    // diagnostics off.
    auto valid = [](const std::string& text) -> Result<std::string> {
        std::string id = trimSpace(text);
        auto raw = fromHex(id);
        if (!raw || raw->size() != 16) return fail(kInvalidInstallationID);
        return id;
    };
    // Any read failure falls through to creation. If the file exists but cannot be read, the
    // exclusive open below gives EEXIST, the second read fails too and that error is returned, so
    // an existing file is not overwritten.
    if (auto text = readOwnFileUpTo(path, kIdentityFileLimit)) return valid(*text);
    auto id = randomHex16(random);
    if (!id) return fail(id.error());
    // O_EXCL lets only one of several concurrent starts create the file; the others take the
    // identity it wrote. O_NOFOLLOW refuses a symbolic link in its place.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err != EEXIST) return fail(sysError("open", path, err));
        // Another start made it meanwhile.
        auto text = readOwnFileUpTo(path, kIdentityFileLimit);
        if (!text) return fail(text.error());
        return valid(*text);
    }
    std::string line = *id + "\n";
    bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Kept before close, which may set errno itself. A failing close counts as a failed write only
    // when the write had succeeded, so the first error is the one reported.
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        // A short file would turn diagnostics off at every later start.
        ::unlink(path.c_str());
        return fail(sysError("write", path, err));
    }
    return *id;
}

namespace {

// Reads the text of the string element after the key IOPlatformUUID.
struct ioregWalk {
    int depth = 0;
    bool tooDeep = false;
    // The walk is a small state machine: closing a key element sets or clears armed according to
    // its text, opening a string while armed starts the capture, and found keeps the first value
    // against later ones. Opening any new key disarms it.
    bool inKey = false, inString = false, armed = false, found = false;
    std::string text, uuid;

    static void onStart(void* self, const XML_Char* name, const XML_Char**) {
        auto* w = static_cast<ioregWalk*>(self);
        // Handlers only set the flag; parsing goes on and the caller refuses the result at the
        // end.
        if (++w->depth > kIORegDepth) w->tooDeep = true;
        std::string_view n(name);
        // Cleared at each start and end tag, so text holds only the characters since the last tag
        // and not the white space between elements.
        w->text.clear();
        if (n == "key") {
            w->inKey = true;
            w->armed = false;
        } else if (n == "string" && w->armed && !w->found) {
            w->inString = true;
        }
    }
    static void onEnd(void* self, const XML_Char* name) {
        auto* w = static_cast<ioregWalk*>(self);
        --w->depth;
        std::string_view n(name);
        if (n == "key" && w->inKey) {
            w->inKey = false;
            w->armed = w->text == "IOPlatformUUID";
        } else if (n == "string" && w->inString) {
            w->inString = false;
            w->found = true;
            w->uuid = w->text;
        }
        w->text.clear();
    }
    static void onText(void* self, const XML_Char* s, int len) {
        auto* w = static_cast<ioregWalk*>(self);
        // Expat may deliver one run of text in several calls, hence the append. The limit is
        // tested before appending, so the last piece can carry the text past 4096 bytes.
        if ((w->inKey || w->inString) && w->text.size() < 4096) w->text.append(s, static_cast<size_t>(len));
    }
    static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*) {
        // A property list declares no entities; one that does is not ioreg's.
        static_cast<ioregWalk*>(self)->tooDeep = true;
    }
};

}  // namespace

Result<std::string> hardwareUUIDFromIOReg(std::string_view plist) {
    // The limit also keeps the size within the int that XML_Parse takes.
    if (plist.size() > kIORegLimit) return fail(kHardwareUUIDUnavailable);
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!parser) return fail(kHardwareUUIDUnavailable);
    ioregWalk w;
    XML_Parser p = parser.get();
    XML_SetUserData(p, &w);
    XML_SetElementHandler(p, ioregWalk::onStart, ioregWalk::onEnd);
    XML_SetCharacterDataHandler(p, ioregWalk::onText);
    XML_SetEntityDeclHandler(p, ioregWalk::onEntity);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE marks this as the final piece, so a truncated document is a parse error even if the
    // UUID was already found.
    bool parsed = XML_Parse(p, plist.data(), static_cast<int>(plist.size()), XML_TRUE) == XML_STATUS_OK;
    if (!parsed || w.tooDeep || !w.found) return fail(kHardwareUUIDUnavailable);
    std::string hex;
    // The usual 36-character form loses its 4 hyphens, leaving 32 digits and so 16 bytes. Lowering
    // the case does not alter the decoded bytes, and it is those that are hashed.
    for (char c : trimSpace(w.uuid))
        if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto raw = fromHex(hex);
    if (!raw || raw->size() != 16) return fail(kHardwareUUIDUnavailable);
    // Machines reporting all zeros or all ones would share one fingerprint, so these values count
    // as no UUID.
    bool zeros = std::all_of(raw->begin(), raw->end(), [](char c) { return c == 0; });
    bool ones = std::all_of(raw->begin(), raw->end(), [](char c) { return static_cast<unsigned char>(c) == 0xff; });
    if (zeros || ones) return fail(kHardwareUUIDUnavailable);
    return *raw;
}

std::string hardwareFingerprint(std::string_view uuid16) {
    // The length is explicit because the label contains NULs: 17 characters, a NUL, 5 characters
    // and a NUL make 24. Without it the string would end at the first NUL. Any change to the label
    // needs a new count, and gives every machine a new fingerprint.
    std::string data("velor-hardware-v1\0macos\0", 24);
    data.append(uuid16);
    return "mac1:" + sha256Hex(data);
}

Result<std::string> diagnosticHardwareFingerprint() {
    platform::ToolRun run;
    run.path = "/usr/sbin/ioreg";
    run.args = {"-rd1", "-c", "IOPlatformExpertDevice", "-a"};
    // Start-up waits for this tool, so its run time is bounded.
    run.limit = std::chrono::seconds(3);
    auto out = platform::runTool(run);
    if (!out) return fail(out.error());
    if (out->status != 0) return fail(kHardwareUUIDUnavailable);
    auto uuid = hardwareUUIDFromIOReg(out->out);
    if (!uuid) return fail(uuid.error());
    return hardwareFingerprint(*uuid);
}

// --- the queue ---

DiagnosticsQueue::DiagnosticsQueue(UserApp& a, std::string id, std::string fp, std::string os, std::string ver,
                                   diagnosticSender s)
    : app(a),
      installationID(std::move(id)),
      fingerprint(std::move(fp)),
      osVersion(std::move(os)),
      version(std::move(ver)),
      path(a.stateDir + "/diagnostic-queue.json"),
      send(std::move(s)) {}

void DiagnosticsQueue::load() {
    // One byte more than allowed is asked for, so that a file over the limit can be told from one
    // exactly at it. An unreadable, oversized or malformed file leaves the queue empty, and the
    // next save replaces it.
    auto text = readOwnFileUpTo(path, kDiagnosticQueueLimit + 1);
    if (!text || text->size() > kDiagnosticQueueLimit) return;
    auto disk = decodeDiagnosticDisk(*text);
    if (!disk) return;
    std::lock_guard lk(mu_);
    owner_ = std::move(disk->owner);
    events_ = std::move(disk->events);
}

std::string DiagnosticsQueue::currentOwner() {
    std::string token;
    if (app.account) {
        // Released before the function returns, so callers can take the queue lock afterwards
        // without holding both.
        std::lock_guard lk(app.account->mu);
        token = app.account->token;
    }
    if (token.empty()) return kPendingOwnerPrefix + installationID;
    return diagnosticOwner(token);
}

// Moving from a pending owner to an account keeps the events. Any other change, such as account A
// to account B or an account to signed out, discards them, so nothing recorded under one account
// is sent under another.
bool DiagnosticsQueue::adoptOwnerLocked(const std::string& owner) {
    if (owner == owner_) return false;
    // Events recorded before signing in pass to the account that signs in.
    if (!(pendingOwner(owner_) && !pendingOwner(owner))) events_.clear();
    owner_ = owner;
    return true;
}

// Needs mu_ held. It trims the queue in memory as well as on disk: expired events go first, then
// the oldest ones until the encoded text fits.
Status DiagnosticsQueue::saveLocked() {
    const int64_t oldest = unixSeconds(now() - kDiagnosticRetention);
    events_.erase(std::remove_if(events_.begin(), events_.end(), [&](const diagnosticEvent& e) { return e.At < oldest; }),
                  events_.end());
    std::string text = encodeDiagnosticDisk({owner_, events_});
    while (text.size() > kDiagnosticQueueLimit && !events_.empty()) {
        // Drops about a quarter from the front each time, to avoid encoding again for every single
        // event. With 100 events 26 go; with one, min(1, 0 + 1) takes it, so each turn makes
        // progress and the loop ends.
        size_t drop = std::min(events_.size(), events_.size() / 4 + 1);
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
        text = encodeDiagnosticDisk({owner_, events_});
    }
    return writePrivateAtomic(path, text);
}

void DiagnosticsQueue::record(diagnosticEvent e, const std::string& owner) {
    bool urgent = false;
    {
        std::lock_guard lk(mu_);
        adoptOwnerLocked(owner);
        urgent = e.Result == "failed" || e.Kind == "auto_switch";
        // The event stays in memory even if the save fails, and the next save tries to write it
        // again.
        events_.push_back(std::move(e));
        (void)saveLocked();
        // Counted after saving, which may have dropped old events.
        urgent = urgent || events_.size() >= kDiagnosticBatchSize;
    }
    if (urgent) wake_.notify();
}

diagnosticDisk DiagnosticsQueue::snapshot() {
    std::lock_guard lk(mu_);
    return {owner_, events_};
}

// Works in three steps: adopt the owner and copy a batch under the lock, send with the lock
// released so that recording is not held up by the network, then lock again to remove the batch. A
// failed send removes nothing, so the same events are offered again until they are delivered,
// expire or are trimmed.
std::chrono::seconds DiagnosticsQueue::sendOnce(const callContext& ctx, std::chrono::seconds retry) {
    std::string owner = currentOwner();
    std::vector<diagnosticEvent> batch;
    {
        std::lock_guard lk(mu_);
        if (adoptOwnerLocked(owner)) (void)saveLocked();
        size_t n = std::min(events_.size(), kDiagnosticBatchSize);
        batch.assign(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
        owner = owner_;
    }
    // Nothing to send, or nobody signed in yet. The retry value passes through unchanged, as no
    // upload was tried.
    if (batch.empty() || pendingOwner(owner)) return retry;
    ordered_json body = ordered_json::object();
    body["installation_id"] = installationID;
    if (!fingerprint.empty()) body["hardware_fingerprint"] = fingerprint;
    body["version"] = version;
    body["os"] = osVersion;
    body["events"] = ordered_json::array();
    for (const auto& e : batch) body["events"].push_back(diagnosticEventJSON(e));
    Status st = send ? send(ctx, owner, body) : fail("no sender");
    if (!st) return nextDiagnosticRetry(retry, false);
    std::lock_guard lk(mu_);
    // The owner may have changed during the upload; the queue then belongs to someone else and is
    // left alone.
    if (owner_ == owner) {
        std::set<std::string> sent;
        for (const auto& e : batch) sent.insert(e.ID);
        // Removal goes by ID and not by count, because a save during the upload may already have
        // trimmed events from the front.
        events_.erase(std::remove_if(events_.begin(), events_.end(), [&](const diagnosticEvent& e) { return sent.count(e.ID) > 0; }),
                      events_.end());
        (void)saveLocked();
    }
    return nextDiagnosticRetry(retry, true);
}

void DiagnosticsQueue::run(std::stop_token stop) {
    std::chrono::seconds retry{0};
    std::chrono::nanoseconds timer = kSenderTimer;
    for (;;) {
        (void)wake_.wait(timer, stop);
        if (stop.stop_requested()) return;
        retry = sendOnce(callContext{stop}, retry);
        // A retry of 0 after success still means a 30-second wait; after failures the longer retry
        // applies. An urgent event can end either wait early.
        timer = std::max<std::chrono::nanoseconds>(retry, kUploadRetryFloor);
        if (!sleepFor(kSenderPause, stop)) return;
    }
}

// --- recorders ---

void diagnostic(UserApp& app, const std::string& kind, const Status& result, const std::string& code, int from, int to,
                const std::map<std::string, std::string>& fields, int64_t codeLength) {
    // The local copy keeps the queue alive for the whole call.
    std::shared_ptr<DiagnosticsQueue> q = app.diagnostics;
    if (!q || !app.account) return;
    std::string owner = q->currentOwner();
    auto id = randomHex16(q->random);
    // An event without an ID could not be removed after delivery, so it is not recorded at all.
    if (!id) return;
    diagnosticEvent e;
    e.ID = *id;
    e.At = unixSeconds(now());
    e.Kind = kind;
    e.Result = result ? "ok" : "failed";
    // A failure takes its code from the error; the caller's code is used only on success.
    e.Code = result ? code : diagnosticCode(result.error());
    e.PreviousNodeID = diagnosticNode(app, from);
    e.NodeID = diagnosticNode(app, to);
    e.Fields = diagnosticFields(fields);
    e.CodeLength = std::clamp<int64_t>(codeLength, 0, kCodeLengthLimit);
    q->record(std::move(e), owner);
}

// Short form for events without a code, fields or a typed code length.
void diagnostic(UserApp& app, const char* kind, const Status& result, int from, int to) {
    diagnostic(app, kind, result, "", from, to, {}, 0);
}

void addInstallationID(UserApp& app, const std::string& providerPath, ordered_json& request) {
    std::shared_ptr<DiagnosticsQueue> q = app.diagnostics;
    if (!q || !request.is_object()) return;
    if (providerPath == "/v1/auth/request" || providerPath == "/v1/auth/verify")
        request["installation_id"] = q->installationID;
}

void diagnosticAccountRequest(UserApp& app, const std::string& providerPath, const ordered_json& request,
                              const Status& result) {
    auto member = [&](const char* key) -> std::optional<std::string> {
        if (!request.is_object()) return std::nullopt;
        auto it = request.find(key);
        if (it == request.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::map<std::string, std::string> fields;
    if (auto v = member("email")) fields["email"] = *v;
    if (auto v = member("name")) fields["device_name"] = *v;
    bool request_ = providerPath == "/v1/auth/request", verify = providerPath == "/v1/auth/verify";
    if (request_ || verify) {
        // Successful sign-in steps and those the provider itself refused are not recorded; what
        // remains are failures such as a timeout or a lost connection. The error is read only when
        // result has failed.
        if (result || findCenterAPIError(result.error())) return;
        int64_t length = 0;
        // Only the length of the typed code goes into the event, never the code itself.
        if (verify)
            if (auto c = member("code")) length = std::min<int64_t>(static_cast<int64_t>(trimSpace(*c).size()), kCodeLengthLimit);
        diagnostic(app, "auth", result, request_ ? "request" : "verify", -1, -1, fields, length);
    } else if (providerPath == "/v1/pair/requests") {
        diagnostic(app, "device_action", result, "", -1, -1, fields, 0);
    }
}

// --- sending ---

Status sendDiagnosticsThrough(
    CenterAccount& account, const callContext& caller, const std::string& owner, const ordered_json& batch,
    const std::function<Result<centerSession>(const callContext&, const bootstrap&, const Channel&)>& open) {
    auto selection = account.eventSelection();
    // The batch belongs to the owner it was queued under. If the account's token no longer hashes
    // to that owner, nothing is opened or sent.
    if (!selection || diagnosticOwner(selection->token) != owner) return fail(kDiagnosticRouteUnavailable);
    // One 25-second limit covers both opening the session and the request.
    callContext ctx = caller.within(kDiagnosticUploadLimit);
    auto session = open(ctx, selection->bootstrap, selection->channel);
    if (!session) return fail(session.error());
    // Opening the session takes time in which the user may switch account or channel. The second
    // look stops the batch before it leaves with an outdated token or route.
    auto again = account.eventSelection();
    if (!again || !again->same(*selection)) return fail(kDiagnosticRouteChanged);
    auto reply = centerRoundTrip(ctx, *session, "POST", "/v1/events", selection->token, batch);
    if (!reply) return fail(reply.error());
    if (reply->status == 200) return {};
    // Any status other than 200 becomes a refusal with a fixed code, and sendOnce keeps the events
    // and backs off.
    centerAPIError refusal;
    refusal.Status = reply->status;
    refusal.Code = kDiagnosticsRejected;
    return fail(centerAPIFailure(refusal));
}

Status CenterAccount::sendDiagnostics(const callContext& ctx, const std::string& owner, const ordered_json& batch) {
    return sendDiagnosticsThrough(*this, ctx, owner, batch, openPersonalSession);
}

void initDiagnostics(UserApp& app) {
    auto id = diagnosticInstallationID(app.stateDir, systemRandom());
    if (!id) {
        if (app.log) app.log->event("warn", "диагностика_недоступна");
        return;
    }
    // A failure here is tolerated: the fingerprint becomes empty and sendOnce leaves it out of the
    // upload.
    auto fp = diagnosticHardwareFingerprint();
    // Weak, so the queue does not keep the account alive; once it is gone, sends fail as route
    // unavailable. app.account must be set before this call, because the sender uses the account
    // captured here and does not look again.
    std::weak_ptr<CenterAccount> account = app.account;
    auto q = std::make_shared<DiagnosticsQueue>(
        app, *id, fp ? *fp : std::string(), trimSpace(macOSVersion()), build::updateVersion,
        [account](const callContext& ctx, const std::string& owner, const ordered_json& batch) -> Status {
            auto a = account.lock();
            if (!a) return fail(kDiagnosticRouteUnavailable);
            return a->sendDiagnostics(ctx, owner, batch);
        });
    // Must come before the queue is published and the worker starts, because load replaces the
    // events in memory and would wipe out any recorded earlier.
    q->load();
    app.diagnostics = q;
    // The worker holds its own reference to the queue, which therefore lasts until run returns.
    app.startBackgroundWorker([q](std::stop_token stop) { q->run(stop); });
}

}  // namespace velor
