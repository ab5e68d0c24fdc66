/*
 * Turns the active channel of a status reply into an HTTP client for one distribution host.
 * openArchive takes a snapshot of the account, fetches the personal profile, and checks that
 * neither account nor connection changed meanwhile. boundArchiveChannel then picks the profile's
 * matching entry, and openArchiveChannel starts a private engine for it and builds a client that
 * connects through its SOCKS5 entry. The result's release function holds the session that owns the
 * engine, so the caller calls it when the download is over.
 */
#include "helper/update/archive_channel.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "common/text.h"
#include "common/token_binding.h"
#include "helper/account/center_account.h"
#include "helper/account/center_session.h"
#include "helper/app.h"
#include "helper/same_channel.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/engine_config.h"
#include "helper/tunnel/engine_dial.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/netenv.h"
#include "helper/update/updater.h"

namespace velor {

namespace {

constexpr const char* kProfileUnavailable = "личный профиль недоступен";
constexpr const char* kBadChannel = "неверный канал обновления";
constexpr size_t kMaxBindingBytes = 4096;

bool ipLiteral(const std::string& host) {
    unsigned char buf[16];
    std::string bare = host;
    // One pair of brackets is taken off, so [::1] is recognised like ::1.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    return ::inet_pton(AF_INET, bare.c_str(), buf) == 1 || ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

bool usableState(const Reply& r) {
    // The sign is tested before the cast, which would turn -1 into a huge number. With two
    // channels 0 and 1 pass and 2 does not; an empty list has no usable index.
    return r.Version == kProtocolVersion && r.Active >= 0 && static_cast<size_t>(r.Active) < r.Channels.size();
}

}  // namespace

Result<Channel> boundArchiveChannel(const bootstrap& b, const centerProfile& profile, const std::string& token,
                                    const std::string& binding, const Reply& state) {
    // The binding file says that this token's personal profile was applied to
    // this server list; without that the active channel proves nothing.
    if (token.empty() || binding != updateProfileBinding(token, b.Serial) || !profile.Subscription.Active ||
        !usableState(state))
        return fail(kArchiveProfileNotApplied);
    auto list = profile.channels(b);
    if (!list) return fail(list.error());
    // The index is in range because usableState was tested above.
    const Channel& active = state.Channels[static_cast<size_t>(state.Active)];
    // Candidates are compared in their public form, but the profile's own entry is returned,
    // because the engine needs the credentials. The first match wins.
    for (const auto& c : *list)
        if (sameMigrationChannel(publicChannels({c}).front(), active)) return c;
    return fail("действующий канал не совпадает с личным профилем");
}

Result<std::string> archiveEngineConfig(const Channel& channel, int port, const std::string& secret,
                                        const std::string& uplink, const std::string& domain) {
    if (Status st = validateCenterChannel(channel); !st) return fail(st.error());
    // The route below matches on a domain name, so an address literal is refused. The character
    // check keeps out a scheme, port or path: host:443 fails here.
    if (!startsWith(channel.ID, "center-") || uplink.empty() || domain.empty() || ipLiteral(domain) ||
        domain.find_first_of(" /:\\") != std::string::npos)
        return fail(kBadChannel);
    // The tag personal is what the route rule names as its outbound; the two must stay equal.
    auto outbound = channelOutbound(channel, "personal", uplink);
    if (!outbound) return fail(outbound.error());
    // nlohmann::json keeps object keys sorted, as the document wants them.
    nlohmann::json doc;
    doc["log"] = {{"level", "error"}};
    doc["inbounds"] = nlohmann::json::array({{{"type", "socks"},
                                              {"tag", "update"},
                                              {"listen", "127.0.0.1"},
                                              {"listen_port", port},
                                              {"users", nlohmann::json::array({{{"username", kEngineUser},
                                                                                {"password", secret}}})}}});
    doc["outbounds"] = nlohmann::json::array({*outbound, {{"type", "block"}, {"tag", "block"}}});
    // One rule leads out: from the update entry to this domain on port 443. Everything else, such
    // as port 80 or another host, falls to the block outbound.
    doc["route"] = {{"rules", nlohmann::json::array({{{"inbound", nlohmann::json::array({"update"})},
                                                      {"domain", nlohmann::json::array({domain})},
                                                      {"port", nlohmann::json::array({443})},
                                                      {"action", "route"},
                                                      {"outbound", "personal"}}})},
                    {"final", "block"}};
    // dump throws on a string that is not valid UTF-8; the caller gets a failed Result instead of
    // an exception.
    try {
        return doc.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

archiveDial archiveSocksDial(int port, const std::string& secret, const std::string& host, const engineHolder& engine) {
    return [entry = loopEntry(port, secret, engine), host](const callContext& ctx) {
        // The target is fixed when the dial is made: each call asks for this host by name on port
        // 443.
        return dialEngineEntry(ctx, entry, {host, 443});
    };
}

Result<std::shared_ptr<roundTripper>> archiveClient(const std::string& host, archiveDial dial) {
    auto tls = tlsConfig::systemTrust(host);
    if (!tls) return fail(tls.error());
    httpClientOptions o;
    // The host is compared before dial runs, so a request for another host opens no connection.
    // The lambda keeps its own copy because the client outlives this call.
    o.dial = [host, dial = std::move(dial)](const callContext& ctx, const httpRequest& req) -> Result<netConn> {
        if (req.host != host) return fail(kBadChannel);
        return dial(ctx);
    };
    o.tls = std::move(*tls);
    o.redirectRefused = kArchiveRedirectRefused;
    return std::shared_ptr<roundTripper>(std::make_shared<httpClient>(std::move(o)));
}

Result<UpdateArchiveChannel> openArchiveChannel(const callContext& ctx, const std::string& enginePath,
                                                const Channel& channel, const std::string& uplink,
                                                const std::string& host) {
    auto port = freeLoopbackPort();
    if (!port) return fail(port.error());
    auto folder = privateFolder("velor-update-");
    if (!folder) return fail(folder.error());
    // From here every way out goes through the session's Close.
    auto s = std::make_shared<centerSession>();
    s->dir = *folder;
    // The configuration and the dial must both get this value, or the engine would refuse the
    // client's login.
    std::string secret = loadEngineSecret(s->dir);
    auto config = archiveEngineConfig(channel, *port, secret, uplink, host);
    if (!config) return fail(config.error());
    const std::string configPath = s->dir + "/archive.json";
    if (Status st = writeEngineDocument(configPath, *config); !st) return fail(st.error());
    // The configuration has to be on disk before the engine starts, and enginePid is read only
    // after the start has succeeded.
    if (Status st = startSessionEngine(ctx, *s, enginePath, configPath, *port); !st)
        return fail(s->command ? st.error().message : std::string("канал обновления не запущен"));
    // The engine is this process's own child.
    auto client = archiveClient(host, archiveSocksDial(*port, secret, host, ownEngine(s->enginePid())));
    if (!client) return fail(client.error());
    s->client = *client;
    UpdateArchiveChannel out;
    out.client = *client;
    // Capturing the shared pointer keeps the session alive after this function returns; Close runs
    // when the holder calls release.
    out.release = [s] { s->Close(); };
    return out;
}

Result<UpdateArchiveChannel> AppUpdater::openArchive(const callContext& ctx, const Reply& state) {
    std::shared_ptr<CenterAccount> acc = app->account;
    if (!acc) return fail(kProfileUnavailable);
    bootstrap b;
    std::string token;
    {
        // List and token are copied together as one snapshot, and the lock is let go before the
        // network work below.
        std::lock_guard lk(acc->mu);
        b = acc->list;
        token = acc->token;
    }
    auto binding = readOwnFileUpTo(app->stateDir + "/update-profile-binding", kMaxBindingBytes);
    if (!binding) return fail(kArchiveProfileNotApplied);

    Result<centerProfile> profile = fail(kProfileUnavailable);
    {
        // The 20 seconds cover opening the session and reading the profile together. The archive
        // channel gets ctx itself, so this limit does not cut the download short.
        callContext limited = ctx.within(std::chrono::seconds(20));
        auto session = acc->openSession(limited, b);
        if (!session) return fail(kProfileUnavailable);
        profile = readCenterProfile(limited, *session, b, token);
        // Closed whether or not the profile was read, before the download's own engine starts.
        session->Close();
    }
    if (!profile) return fail(kProfileUnavailable);
    {
        // The profile was fetched without the lock, so the account may have changed by now; a
        // different token or serial means the profile belongs to the old snapshot.
        std::lock_guard lk(acc->mu);
        if (acc->token != token || acc->list.Serial != b.Serial) return fail("учётная запись изменилась");
    }
    // The caller's state dates from before the fetch. Asking again makes sure the channel about to
    // be matched is still the active one.
    auto now = active();
    if (!now || !sameActiveChannel(state, *now)) return fail("соединение изменилось");
    auto channel = boundArchiveChannel(b, *profile, token, *binding, state);
    if (!channel) return fail(channel.error());
    return openArchiveChannel(ctx, app->enginePath, *channel, physicalInterface(),
                              origin.substr(std::string_view("https://").size()));
}

}  // namespace velor
