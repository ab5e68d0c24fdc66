/*
 * Decodes the account's profile from JSON and converts it into the channels the rest of the
 * program uses. decodeCenterProfile works from the outside in, with a decoder each for nodes,
 * channels and the subscription, and the first failure rejects the whole text.
 * centerProfile::channels then flattens nodes and their channels into one list, after tying the
 * profile to the signed server list through its certificate.
 */
#include "helper/account/profile.h"

#include "common/json_fields.h"
#include "common/json_reader.h"

namespace velor {

namespace {

using json = nlohmann::json;
using namespace jsonfield;

Result<centerProfileChannel> decodeChannel(const json& j, const std::string& where) {
    if (auto st = requireObject(j, where); !st) return st.error();
    centerProfileChannel c;
    // The braced list runs its readers in order before firstFailure looks at the results, so a
    // failure does not stop the later readers; the partly filled c is then dropped.
    auto st = firstFailure({
        readText(j, "id", where, c.ID),
        readText(j, "type", where, c.Type),
        readText(j, "transport", where, c.Transport),
        readInt(j, "port", where, c.Port),
        readTexts(j, "server_ports", where, c.ServerPorts),
        readText(j, "hop_interval", where, c.HopInterval),
        readText(j, "obfs_password", where, c.ObfsPassword),
        readText(j, "password", where, c.Password),
        readInt(j, "gecko_min", where, c.GeckoMin),
        readInt(j, "gecko_max", where, c.GeckoMax),
    });
    if (!st) return st.error();
    return c;
}

Result<centerProfileNode> decodeProfileNode(const json& j, const std::string& where) {
    if (auto st = requireObject(j, where); !st) return st.error();
    centerProfileNode n;
    auto st = firstFailure({
        readText(j, "node_id", where, n.NodeID),
        readText(j, "name", where, n.Name),
        readText(j, "address", where, n.Address),
        readText(j, "server_name", where, n.ServerName),
        readBool(j, "drain", where, n.Drain),
        readList(j, "channels", where, n.Channels, decodeChannel),
    });
    if (!st) return st.error();
    return n;
}

Status decodeSubscription(const json& j, centerSubscription& s) {
    const json* v = present(j, "subscription");
    // A profile without a subscription is accepted and leaves s at its defaults.
    if (!v) return {};
    if (auto st = requireObject(*v, "subscription"); !st) return st;
    return firstFailure({
        readBool(*v, "active", "subscription", s.Active),
        readText(*v, "plan_name", "subscription", s.PlanName),
        readInt(*v, "ends_at", "subscription", s.EndsAt),
    });
}

}  // namespace

Result<centerProfile> decodeCenterProfile(std::string_view text) {
    auto parsed = readJSON(text);
    if (!parsed) return parsed.error();
    const json& j = *parsed;
    if (auto st = requireObject(j, "profile"); !st) return st.error();
    centerProfile p;
    auto st = firstFailure({
        readBool(j, "allow_server_selection", "", p.AllowServerSelection),
        readText(j, "device_id", "", p.DeviceID),
        readInt(j, "refresh_seconds", "", p.RefreshSeconds),
        readText(j, "certificate", "", p.Certificate),
        decodeSubscription(j, p.Subscription),
        readList(j, "nodes", "", p.Nodes, decodeProfileNode),
    });
    if (!st) return st.error();
    return p;
}

Result<std::vector<Channel>> centerProfile::channels(const bootstrap& b) const {
    // The certificate goes into each channel built below, so a profile that disagrees with the
    // signed list yields no channels at all.
    if (DeviceID.empty() || Certificate != b.ChannelCA) return fail("сертификат профиля не совпадает с подписанным списком");
    std::vector<Channel> out;
    for (const auto& node : Nodes) {
        // A draining node is skipped before its channels are looked at, so an unsupported type
        // there does not matter. On any other node a single one fails the whole conversion.
        if (node.Drain) continue;
        for (const auto& ch : node.Channels) {
            if (ch.Type != "hysteria2") return fail("неподдерживаемый канал профиля");
            Channel c;
            // The node id keeps equal channel ids on different nodes apart: node "n1" with channel
            // "c2" ends in "n1-c2". eventSelection finds the active channel by this id, so its
            // form has to stay stable.
            c.ID = std::string(kCenterChannelPrefix) + node.NodeID + "-" + ch.ID;
            c.Name = node.Name.empty() ? node.NodeID : node.Name;
            c.Type = "quic";
            c.Server = node.Address;
            c.Port = ch.Port;
            c.SNI = node.ServerName;
            c.Password = ch.Password;
            c.ObfsPassword = ch.ObfsPassword;
            c.Certificate = Certificate;
            c.Transport = ch.Transport;
            c.ServerPorts = ch.ServerPorts;
            c.HopInterval = ch.HopInterval;  // no default: ranges without an interval are refused
            c.GeckoMin = ch.GeckoMin;
            c.GeckoMax = ch.GeckoMax;
            out.push_back(std::move(c));
        }
    }
    // The finished list is validated as a whole, an empty one included, and a caller gets either
    // the complete list or an error.
    if (auto st = validateCenterChannels(out); !st) return st.error();
    if (out.size() > kMaxProfileChannels) return fail("слишком большой профиль");
    return out;
}

}  // namespace velor
