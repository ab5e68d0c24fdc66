// Provider API sessions. The provider's API listens only on each node's
// loopback, 127.0.0.1:40482; a session reaches it either through a private
// engine of its own (a SOCKS5 entry with a per-session password, one channel,
// everything else blocked) or through a client whose calls another process
// makes (the system service's relay). `centerRequest` does not care which: it
// hands its request to the session's client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/call_context.h"
#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/account/profile.h"
#include "helper/channels.h"
#include "helper/net/http.h"

namespace velor {

inline constexpr const char* kCenterAPIHost = "127.0.0.1:40482";
inline constexpr int kCenterAPIPort = 40482;
inline constexpr size_t kCenterReplyLimit = 1 << 20;

// The texts of a session's own failures.
inline constexpr const char* kCenterOnlyThroughNode = "API доступен только через узел";
inline constexpr const char* kCenterRedirectRefused = "перенаправление API запрещено";
inline constexpr const char* kCenterReplyTooLarge = "слишком большой ответ API";
inline constexpr const char* kCenterBadPath = "неверный путь API";
inline constexpr const char* kCenterBadHeader = "недопустимый заголовок API";
inline constexpr const char* kCenterBadFingerprint = "неверный отпечаток API";
inline constexpr const char* kCenterNoCertificate = "API не предоставил сертификат";
inline constexpr const char* kCenterCertificateRefused = "сертификат API не подтверждён";
inline constexpr const char* kSocksBadReply = "неверный ответ SOCKS";
inline constexpr const char* kSocksPasswordRefused = "SOCKS не принял пароль";
inline constexpr const char* kSocksNoAPI = "узел не подключил API";
inline constexpr const char* kSocksAddressType = "неизвестный вид адреса";  // from socks5Connect

// A refusal by the provider: a reply outside 2xx. Carried as the detail of an
// Error whose text is "центр: <Code> (<Status>)", so it survives every wrap.
struct centerAPIError : ErrorDetail {
    int Status = 0;
    std::string Code;     // the reply's "error"; empty when absent
    std::string Devices;  // the reply's "devices" as JSON text; empty when absent
};
Error centerAPIFailure(const centerAPIError& refusal);
// The provider's refusal an error carries, wrapped or not; null for any other error.
const centerAPIError* findCenterAPIError(const Error& e);

// The fixed limits of a session, replaceable by tests.
struct centerLimits {
    std::chrono::milliseconds socksConnect{5000};
    std::chrono::milliseconds socksHandshake{15000};
    std::chrono::milliseconds enginePort{8000};
    std::chrono::milliseconds request{20000};
};
centerLimits& centerSessionLimits();

class centerEngine;

// One open session, for one operation; closed on every path (the destructor
// closes what Close was not called for).
class centerSession {
public:
    std::shared_ptr<roundTripper> client;
    std::shared_ptr<centerEngine> command;  // the private engine; none for a relayed session
    std::string dir;                        // the session's private folder; empty for a relayed session

    centerSession() = default;
    ~centerSession();
    centerSession(centerSession&& o) noexcept;
    centerSession& operator=(centerSession&& o) noexcept;
    centerSession(const centerSession&) = delete;
    centerSession& operator=(const centerSession&) = delete;

    // Closes the client's idle connections, kills the engine and waits until it
    // has been reaped, removes the folder. Safe to call again and on a session
    // without engine or folder.
    void Close();
    // True once the engine has been waited for (at once without an engine).
    bool done() const;
    pid_t enginePid() const;       // -1 without an engine
    std::string engineOutput() const;  // the last lines the engine printed
};

// The private engine's configuration for channel: a SOCKS5 entry on
// 127.0.0.1:port for the user "velor" with secret, carrying only
// 127.0.0.1:40482 through the channel (bound to uplink when it is not empty),
// everything else blocked.
Result<std::string> guestEngineConfig(const Channel& channel, int port, const std::string& secret,
                                      const std::string& uplink);

// The session's only way to open a connection: the SOCKS5 exchange with the
// private engine's entry on 127.0.0.1:port and an IPv4 CONNECT to 127.0.0.1:40482.
Result<netConn> dialCenterSOCKS(const callContext& ctx, int port, const std::string& secret);

// TLS 1.3 settings that accept exactly the server key whose SubjectPublicKeyInfo
// has the SHA-256 fingerprintHex (64 hexadecimal digits), with its certificate
// in its validity on the process clock; no chain, no name, no SNI.
Result<tlsConfig> pinnedTLS(const std::string& fingerprintHex);

// The client of a private session: every connection is a SOCKS dial to the
// engine's entry on 127.0.0.1:socksPort, and only for the API's address; TLS
// with tls, 20 seconds per request, redirects refused.
std::shared_ptr<roundTripper> privateCenterClient(int socksPort, const std::string& secret, tlsConfig tls);

// Opens a session through a private engine on channel (checked with
// validateCenterChannel first): enginePath is the engine as it lies on this
// machine, the API key's pin is the bootstrap's fingerprint. The engine lives
// no longer than ctx: its cancellation or deadline kills it. A failed opening
// leaves no process and no folder.
Result<centerSession> openCenterChannelSession(const callContext& ctx, const std::string& enginePath,
                                               const bootstrap& b, const Channel& channel);

// What a private engine of any session needs: a free TCP port on 127.0.0.1
// (bound, read back and released), a new folder in the system's temporary
// folder named prefix and a random suffix, and the engine started on
// configPath for s, tied to ctx, with its entry on port awaited (at most
// the session limit for it). A failure with no engine in s is the start's.
Result<int> freeLoopbackPort();
Result<std::string> privateFolder(const std::string& prefix);
Status startSessionEngine(const callContext& ctx, centerSession& s, const std::string& enginePath,
                          const std::string& configPath, int port);

// One API call on the session: method on https://127.0.0.1:40482 + path with
// body as JSON (null sends "null"), Content-Type application/json, the bearer
// token when not empty and the extra headers (names canonicalised). The reply's
// body on 2xx; a centerAPIError for any other status.
Result<std::string> centerRequest(const callContext& ctx, centerSession& session, const std::string& method,
                                  const std::string& path, const std::string& token,
                                  const nlohmann::ordered_json& body,
                                  const std::map<std::string, std::string>& headers = {});
// The same with a body that is JSON text already (a report built elsewhere),
// sent byte for byte rather than encoded again as a JSON string.
Result<std::string> centerRequestText(const callContext& ctx, centerSession& session, const std::string& method,
                                      const std::string& path, const std::string& token, std::string jsonText,
                                      const std::map<std::string, std::string>& headers = {});

// The same call with the reply as it came, whatever its status (the body capped).
Result<httpReply> centerRoundTrip(const callContext& ctx, centerSession& session, const std::string& method,
                                  const std::string& path, const std::string& token,
                                  const nlohmann::ordered_json& body,
                                  const std::map<std::string, std::string>& headers = {});

// GET /v1/profile with token, decoded, and its channels converted against b:
// the profile only when the conversion holds too (its error otherwise).
Result<centerProfile> readCenterProfile(const callContext& ctx, centerSession& session, const bootstrap& b,
                                        const std::string& token);


}  // namespace velor
