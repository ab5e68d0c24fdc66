// Diagnostics: short, privacy-limited events of what the user and the tunnel
// did, kept in a queue file (seven days, 1 MiB at most) that belongs to one
// owner, the account by a hash of its token, so that events of one account
// are never sent under another; uploaded in batches of 20 through the user's
// own current channel once signed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/call_context.h"
#include "common/clock_wake.h"
#include "common/random.h"
#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_session.h"
#include "helper/channels.h"

namespace velor {

struct UserApp;
class CenterAccount;

inline constexpr size_t kDiagnosticQueueLimit = 1 << 20;
inline constexpr size_t kDiagnosticBatchSize = 20;
inline constexpr auto kDiagnosticRetention = std::chrono::hours(24 * 7);
inline constexpr auto kDiagnosticUploadLimit = std::chrono::seconds(25);
inline constexpr const char* kPendingOwnerPrefix = "pending:";

inline constexpr const char* kInvalidInstallationID = "invalid installation identity";
inline constexpr const char* kHardwareUUIDUnavailable = "hardware UUID unavailable";
inline constexpr const char* kDiagnosticRouteUnavailable = "diagnostic current route unavailable";
inline constexpr const char* kDiagnosticRouteChanged = "diagnostic owner or route changed";
inline constexpr const char* kDiagnosticsRejected = "diagnostics_rejected";

struct diagnosticEvent {
    std::string ID;              // "id": 32 lowercase hexadecimal digits
    int64_t At = 0;              // "at": Unix seconds
    std::string Kind;            // "kind"
    std::string Result;          // "result": "ok" or "failed"
    std::string Code;            // "code", omitted when empty
    std::string NodeID;          // "node_id", omitted when empty
    std::string PreviousNodeID;  // "previous_node_id", omitted when empty
    std::map<std::string, std::string> Fields;  // "fields", omitted when empty
    int64_t CodeLength = 0;      // "code_length", omitted when 0
    bool operator==(const diagnosticEvent&) const = default;
};
nlohmann::ordered_json diagnosticEventJSON(const diagnosticEvent& e);

// diagnostic-queue.json: {"owner", "events"} oldest first.
struct diagnosticDisk {
    std::string owner;
    std::vector<diagnosticEvent> events;
};
std::string encodeDiagnosticDisk(const diagnosticDisk& d);
// Through the bounded reader; a wrong type anywhere refuses the whole file.
Result<diagnosticDisk> decodeDiagnosticDisk(std::string_view text);

// Lowercase hexadecimal SHA-256 of the token; empty for an empty token.
std::string diagnosticOwner(std::string_view token);
// The short code of a failure (provider refusal, network, timeout).
std::string diagnosticCode(const Error& e);
// Only "email" (one bare mail address) and "device_name" (its first 64
// characters), trimmed, at most 256 bytes and free of CR, LF and NUL.
std::map<std::string, std::string> diagnosticFields(const std::map<std::string, std::string>& fields);
// One mail address whose address part is the whole value (local@domain).
bool bareMailAddress(std::string_view value);
// The profile node whose channel the list's channel at index is; empty otherwise.
std::string diagnosticNode(UserApp& app, int index);

// The installation identity of dir/diagnostic-installation-id, made once.
Result<std::string> diagnosticInstallationID(const std::string& dir, const RandomSource& random);
// "mac1:" + SHA-256 over the label and the hardware UUID that ioreg reports.
Result<std::string> diagnosticHardwareFingerprint();
// The hardware UUID's 16 bytes from ioreg's property list.
Result<std::string> hardwareUUIDFromIOReg(std::string_view plist);
std::string hardwareFingerprint(std::string_view uuid16);

using diagnosticSender =
    std::function<Status(const callContext& ctx, const std::string& owner, const nlohmann::ordered_json& batch)>;

// The next wait of the sender after an upload: 0 after success, else twice the
// last within 30 to 300 seconds.
std::chrono::seconds nextDiagnosticRetry(std::chrono::seconds retry, bool sent);

class DiagnosticsQueue {
public:
    DiagnosticsQueue(UserApp& app, std::string installationID, std::string fingerprint, std::string osVersion,
                     std::string version, diagnosticSender send);

    UserApp& app;
    const std::string installationID;
    const std::string fingerprint;  // empty when the hardware UUID is unusable
    const std::string osVersion;
    const std::string version;
    const std::string path;  // diagnostic-queue.json
    diagnosticSender send;
    RandomSource random = systemRandom();

    // Reads the queue file when it is there, at most 1 MiB and decodes.
    void load();
    // The owner now: the account token's, or the pending owner when signed out.
    std::string currentOwner();
    // Queues one event under owner; urgent events wake the sender.
    void record(diagnosticEvent e, const std::string& owner);
    // The sender; ends when stop is requested.
    void run(std::stop_token stop);
    // One pass of the sender: the owner rule, then at most one batch sent.
    // The retry that follows.
    std::chrono::seconds sendOnce(const callContext& ctx, std::chrono::seconds retry);

    diagnosticDisk snapshot();

private:
    // Applies the owner rule (queue lock held): true when the owner changed.
    bool adoptOwnerLocked(const std::string& owner);
    Status saveLocked();

    std::mutex mu_;
    std::string owner_;
    std::vector<diagnosticEvent> events_;
    ClockWake wake_;
};

// The full recorder: kind, result, code, channel indexes (-1 none), fields and
// the length of a typed code. Nothing without diagnostics or an account.
void diagnostic(UserApp& app, const std::string& kind, const Status& result, const std::string& code, int from, int to,
                const std::map<std::string, std::string>& fields, int64_t codeLength);
// The account routes' recorder.
void diagnosticAccountRequest(UserApp& app, const std::string& providerPath, const nlohmann::ordered_json& request,
                              const Status& result);
// Sets request's "installation_id" for the sign-in paths when diagnostics exist.
void addInstallationID(UserApp& app, const std::string& providerPath, nlohmann::ordered_json& request);

// Uploads batch for owner through the account's current personal channel.
Status sendDiagnosticsThrough(
    CenterAccount& account, const callContext& ctx, const std::string& owner, const nlohmann::ordered_json& batch,
    const std::function<Result<centerSession>(const callContext&, const bootstrap&, const Channel&)>& open);

}  // namespace velor
