// The download channel of an update archive: the personal channel that the
// system service has active, checked against the applied personal profile,
// carried by a private engine that routes only the distribution host, and the
// HTTP client through that engine's SOCKS5 entry.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/account/profile.h"
#include "helper/channels.h"
#include "helper/command.h"
#include "helper/net/http.h"
#include "helper/tunnel/engine.h"

namespace velor {

inline constexpr const char* kArchiveRedirectRefused = "перенаправление обновления запрещено";
inline constexpr const char* kArchiveProfileNotApplied = "примените личный профиль перед обновлением";

// The personal channel equal to the active one, credentials included. The
// binding (the update-profile-binding file's text) must be the token's binding
// to this bootstrap, the subscription active and the status reply usable.
Result<Channel> boundArchiveChannel(const bootstrap& b, const centerProfile& profile, const std::string& token,
                                    const std::string& binding, const Reply& state);

// archive.json: keys in alphabetical order in every object.
Result<std::string> archiveEngineConfig(const Channel& channel, int port, const std::string& secret,
                                        const std::string& uplink, const std::string& domain);

// The download client: each request opens a new connection through dial, then
// TLS to host checked against the system's trust store; one request per
// connection, nothing asked or undone in the way of compression, every
// redirect refused, no overall limit (the caller's context bounds it). Only
// requests for host are carried.
using archiveDial = std::function<Result<netConn>(const callContext&)>;
Result<std::shared_ptr<roundTripper>> archiveClient(const std::string& host, archiveDial dial);
// The dial of the channel: the SOCKS5 entry on 127.0.0.1:port of engine (the
// channel's private one), user "velor" with secret sent once the other end is
// vouched for as engine's, a CONNECT to host:443 by name (the engine routes on
// the name).
archiveDial archiveSocksDial(int port, const std::string& secret, const std::string& host, const engineHolder& engine);

// Steps after the channel was chosen: a free port, a "velor-update-" folder
// with engine.secret and archive.json, the engine tied to ctx and its entry
// awaited, the client through it. On failure nothing runs and the folder is gone.
struct UpdateArchiveChannel;
Result<UpdateArchiveChannel> openArchiveChannel(const callContext& ctx, const std::string& enginePath,
                                                const Channel& channel, const std::string& uplink,
                                                const std::string& host);

}  // namespace velor
