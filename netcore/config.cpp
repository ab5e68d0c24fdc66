/*
 * Turns the engine's JSON configuration into a Config, or into one error text that names the
 * offending key by its path. The text is checked for size and nesting before it is parsed, then
 * read walks the sections with one Obj per JSON object. Each reader takes the keys it knows and
 * calls finish, so a misspelt key is refused instead of ignored. Tags are checked against each
 * other after all sections are read, and local rule set files are loaded in that same pass.
 * Failures travel as exceptions up to parseConfig, which returns them as a Result.
 */
#include "netcore/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/duration.h"
#include "common/json_reader.h"

namespace velor::netcore {

namespace {

using nlohmann::json;

// Thrown only inside this file and turned into an Error at parseConfig's edge.
struct ConfigError {
    // The complete text for the caller, key path included, such as "log.level: unknown level
    // "loud"".
    std::string message;
};

// Never returns, so callers can use a value right after its check without an else branch.
[[noreturn]] void bad(const std::string& where, const std::string& what) { throw ConfigError{where + ": " + what}; }

// One JSON object being read: every key must be taken, whatever is left is unknown.
class Obj {
public:
    // Refusing anything but an object here lets the other methods look up keys without testing the
    // kind again.
    Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
        if (!j_.is_object()) bad(path_, "must be an object");
    }
    const std::string& path() const { return path_; }
    // The root has an empty path, so its keys read "log" and not ".log"; below it "dns" and
    // "final" give "dns.final".
    std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
    // Does not mark the key as taken: one that is merely tested still counts as unknown in finish.
    bool has(const std::string& key) const { return j_.contains(key); }

    // Marks the name even when the key is absent and then returns null. A key holding a JSON null
    // is present, so the typed readers refuse it as the wrong kind.
    const json* take(const std::string& key) {
        taken_.insert(key);
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    // An absent optional key and a key holding "" both give an empty string; a caller that must
    // tell them apart asks has first. A required key may still be empty, which is why uniqueTags
    // checks tags for that.
    std::string str(const std::string& key, bool required = false) {
        auto v = take(key);
        if (!v) {
            if (required) bad(at(key), "missing");
            return {};
        }
        if (!v->is_string()) bad(at(key), "must be a string");
        return v->get<std::string>();
    }
    std::string reqStr(const std::string& key) { return str(key, true); }
    // An empty optional means the key was absent.
    std::optional<int> integer(const std::string& key, int lo, int hi, bool required = false) {
        auto v = take(key);
        if (!v) {
            if (required) bad(at(key), "missing");
            return std::nullopt;
        }
        // A number written as 443.0 is a floating-point value in the parser and is refused.
        if (!v->is_number_integer()) bad(at(key), "must be an integer");
        auto n = v->get<long long>();
        // The range is tested on the wide value before narrowing, so 4294967297 is refused instead
        // of turning into 1.
        if (n < lo || n > hi) bad(at(key), "out of range");
        return static_cast<int>(n);
    }
    // Keeps an absent key apart from false, so each caller chooses its own default; the log
    // timestamp, for one, defaults to true.
    std::optional<bool> boolean(const std::string& key) {
        auto v = take(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) bad(at(key), "must be a boolean");
        return v->get<bool>();
    }
    // A list of strings; a single string is accepted as a list of one.
    std::vector<std::string> strList(const std::string& key) {
        auto v = take(key);
        std::vector<std::string> out;
        if (!v) return out;
        if (v->is_string()) return {v->get<std::string>()};
        if (!v->is_array()) bad(at(key), "must be a list of strings");
        for (const auto& e : *v) {
            if (!e.is_string()) bad(at(key), "must be a list of strings");
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    // Takes one port or a list of them, so 53 and [53] give the same result. Port 0 is accepted,
    // and an absent key gives an empty list.
    std::vector<int> portList(const std::string& key) {
        auto v = take(key);
        std::vector<int> out;
        if (!v) return out;
        auto one = [&](const json& e) {
            if (!e.is_number_integer() || e.get<long long>() < 0 || e.get<long long>() > 65535)
                bad(at(key), "must be a list of ports");
            out.push_back(e.get<int>());
        };
        if (v->is_array())
            for (const auto& e : *v) one(e);
        else
            one(*v);
        return out;
    }
    const json& list(const std::string& key) {
        // One shared empty array stands for an absent key, so the returned reference stays valid
        // and callers simply loop zero times.
        static const json empty = json::array();
        auto v = take(key);
        if (!v) return empty;
        if (!v->is_array()) bad(at(key), "must be a list");
        return *v;
    }
    // Belongs after the last take on this object: a key taken later would still be reported here
    // as unknown.
    void finish() const {
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!taken_.count(it.key())) bad(at(it.key()), "unknown key");
    }

private:
    // A reference, not a copy: the parsed document must outlive this reader.
    const json& j_;
    std::string path_;
    std::set<std::string> taken_;
};

// idx("inbounds", 2) gives "inbounds[2]".
std::string idx(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

void checkListen(Obj& o, const std::string& listen) {
    if (!IpAddr::parse(listen)) bad(o.at("listen"), "must be an IP address");
}

// The type decides which keys are taken, so a key of another type, such as listen_port on a tun,
// is refused by finish as unknown.
Inbound readInbound(const json& j, const std::string& path) {
    Obj o(j, path);
    Inbound in;
    in.type = o.reqStr("type");
    in.tag = o.reqStr("tag");
    if (in.type == "mixed" || in.type == "socks") {
        in.listen = o.reqStr("listen");
        checkListen(o, in.listen);
        // The dereference relies on the required flag: a missing port throws before it. Port 0 is
        // allowed and is left out of the duplicate port check in read.
        in.listenPort = *o.integer("listen_port", 0, 65535, true);
        const auto& users = o.list("users");
        for (size_t i = 0; i < users.size(); ++i) {
            Obj u(users[i], idx(o.at("users"), i));
            // Braces evaluate left to right, so when both keys are missing the username is the one
            // reported.
            User user{u.reqStr("username"), u.reqStr("password")};
            u.finish();
            in.users.push_back(std::move(user));
        }
    } else if (in.type == "tun") {
        in.address = o.strList("address");
        for (const auto& a : in.address)
            if (!Cidr::parse(a)) bad(o.at("address"), "not an address prefix: " + a);
        // An absent mtu and an explicit 0 are stored alike.
        in.mtu = o.integer("mtu", 0, 65535).value_or(0);
        in.autoRoute = o.boolean("auto_route").value_or(false);
        in.strictRoute = o.boolean("strict_route").value_or(false);
        in.stack = o.str("stack");
        if (!in.stack.empty() && in.stack != "gvisor" && in.stack != "system" && in.stack != "mixed")
            bad(o.at("stack"), "unknown stack " + in.stack);
        in.routeExcludeAddress = o.strList("route_exclude_address");
        for (const auto& a : in.routeExcludeAddress)
            if (!Cidr::parse(a)) bad(o.at("route_exclude_address"), "not an address prefix: " + a);
        in.interfaceName = o.str("interface_name");
    } else {
        bad(o.at("type"), "unknown inbound type \"" + in.type + "\"");
    }
    o.finish();
    return in;
}

// A hop entry as the engine reads it: always a range "low:high", even for one port.
bool validPortRange(const std::string& s) {
    // The number must fill the whole piece, so "80x" and " 80" fail; an empty piece fails too, and
    // so does a value outside 1 to 65535.
    auto num = [](std::string_view p, int& v) {
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        return !p.empty() && ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
    };
    auto colon = s.find(':');
    int a = 0, b = 0;
    if (colon == std::string::npos) return false;
    // "20000:30000" and "443:443" pass, while "500:400" fails on the order. In "1:2:3" the second
    // piece is "2:3", which does not parse to its end.
    return num(std::string_view(s).substr(0, colon), a) && num(std::string_view(s).substr(colon + 1), b) && a <= b;
}

// A duration key that is present must hold a duration; the engine refuses an
// empty one (a key left out takes the engine's default instead).
std::string durationKey(Obj& o, const std::string& key) {
    // Callers ask has first, because str gives the same empty string for an absent key as for an
    // empty one.
    std::string v = o.str(key);
    if (!parseDuration(v)) bad(o.at(key), v.empty() ? "empty duration" : "not a duration: " + v);
    return v;
}

// The engine joins the list into one PEM text and needs at least one
// certificate in it that parses.
bool holdsCertificate(const std::vector<std::string>& lines) {
    std::string pem;
    // Every entry gets its own line end, so the list may hold a PEM text one line per entry.
    for (const auto& l : lines) pem += l + "\n";
    // The BIO reads pem's memory in place, so the string must stay unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    int found = 0;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // Stops at the end of the text or at the first block that cannot be read; certificates
        // counted before that still count.
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
        // Blocks of other kinds, such as a private key, are passed over without failing the list.
        if (std::strcmp(name, PEM_STRING_X509) == 0) {
            const unsigned char* p = data;
            X509* cert = d2i_X509(nullptr, &p, len);
            // d2i_X509 moves p past what it consumed, so bytes left over inside the block
            // disqualify it.
            if (cert && p == data + len) ++found;
            // Accepts null, so a failed parse needs no branch of its own.
            X509_free(cert);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(bio);
    return found > 0;
}

// The tls, utls and reality objects each have their own enabled flag, and leaving it out means off
// even when the object's other keys are filled in.
Tls readTls(const json& j, const std::string& path) {
    Obj o(j, path);
    Tls t;
    t.enabled = o.boolean("enabled").value_or(false);
    t.serverName = o.str("server_name");
    t.certificate = o.strList("certificate");
    if (!t.certificate.empty() && !holdsCertificate(t.certificate))
        bad(o.at("certificate"), "not a PEM certificate");
    if (auto u = o.take("utls")) {
        Obj uo(*u, o.at("utls"));
        t.utls = uo.boolean("enabled").value_or(false);
        t.fingerprint = uo.str("fingerprint");
        uo.finish();
    }
    if (auto r = o.take("reality")) {
        Obj ro(*r, o.at("reality"));
        t.reality = ro.boolean("enabled").value_or(false);
        t.publicKey = ro.str("public_key");
        t.shortId = ro.str("short_id");
        ro.finish();
    }
    o.finish();
    return t;
}

Outbound readOutbound(const json& j, const std::string& path) {
    Obj o(j, path);
    Outbound out;
    out.type = o.reqStr("type");
    out.tag = o.reqStr("tag");
    if (out.isChannel()) {
        out.server = o.reqStr("server");
        // Not required at this point, since server_ports may stand in for it; the pair is settled
        // once both are read.
        out.serverPort = o.integer("server_port", 0, 65535);
        out.serverPorts = o.strList("server_ports");
        if (out.type == "hysteria2") {
            out.password = o.str("password");
            // Tested first so that an absent key leaves hopInterval untouched.
            if (o.has("hop_interval")) out.hopInterval = durationKey(o, "hop_interval");
            if (auto ob = o.take("obfs")) {
                Obj oo(*ob, o.at("obfs"));
                Obfs f;
                f.type = oo.reqStr("type");
                if (f.type != "salamander" && f.type != "gecko") bad(oo.at("type"), "unknown obfuscation \"" + f.type + "\"");
                f.password = oo.str("password");
                f.minPacketSize = oo.integer("min_packet_size", 0, 65535);
                f.maxPacketSize = oo.integer("max_packet_size", 0, 65535);
                oo.finish();
                out.obfs = f;
            }
        } else {
            out.uuid = o.str("uuid");
            out.flow = o.str("flow");
            // server_ports was taken before the type was looked at, so this clearer message
            // appears instead of "unknown key".
            if (!out.serverPorts.empty()) bad(o.at("server_ports"), "only hysteria2 hops ports");
        }
        for (const auto& p : out.serverPorts)
            if (!validPortRange(p)) bad(o.at("server_ports"), "not a port range low:high: " + p);
        // Exactly one of the two forms must be given. Presence is what counts for server_port: an
        // explicit 0 is a given port here.
        if (!out.serverPort && out.serverPorts.empty()) bad(path, "outbound \"" + out.tag + "\" has neither server_port nor server_ports");
        if (out.serverPort && !out.serverPorts.empty()) bad(path, "outbound \"" + out.tag + "\" has both server_port and server_ports");
        if (auto t = o.take("tls")) out.tls = readTls(*t, o.at("tls"));
        out.bindInterface = o.str("bind_interface");
    } else if (out.type == "selector") {
        out.outbounds = o.strList("outbounds");
        if (out.outbounds.empty()) bad(o.at("outbounds"), "a selector needs members");
        // Whether this names a member is checked later, in read.
        out.defaultTag = o.str("default");
        out.interruptExistConnections = o.boolean("interrupt_exist_connections").value_or(false);
    } else if (out.type == "direct") {
        out.bindInterface = o.str("bind_interface");
    } else if (out.type == "block") {
    } else {
        bad(o.at("type"), "unknown outbound type \"" + out.type + "\"");
    }
    o.finish();
    return out;
}

// Selects the keys a rule may carry. A headless rule comes from a rule set file and has matchers
// only, with no outbound or server.
enum class RuleKind { route, dns, headless };

// Reads the matchers shared by all kinds first, then those of route and dns rules, then what the
// rule leads to. A key that does not suit the kind is never taken, so finish refuses it.
Rule readRule(const json& j, const std::string& path, RuleKind kind) {
    Obj o(j, path);
    Rule r;
    r.domain = o.strList("domain");
    r.domainSuffix = o.strList("domain_suffix");
    for (const auto& s : o.strList("ip_cidr")) {
        auto c = Cidr::parse(s);
        if (!c) bad(o.at("ip_cidr"), "not an address prefix: " + s);
        r.ipCidr.push_back(*c);
    }
    r.port = o.portList("port");
    r.network = o.strList("network");
    for (const auto& n : r.network)
        if (n != "tcp" && n != "udp") bad(o.at("network"), "unknown network \"" + n + "\"");
    r.processPath = o.strList("process_path");
    r.processPathRegex = o.strList("process_path_regex");
    for (const auto& re : r.processPathRegex) {
        // Patterns are compiled while loading, so a bad one stops the start and not a later match.
        // The exception is translated because parseConfig catches ConfigError and the JSON
        // library's exceptions, not regex errors.
        try {
            r.processPathRe.emplace_back(re, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            bad(o.at("process_path_regex"), "bad pattern " + re);
        }
    }
    if (kind != RuleKind::headless) {
        r.inbound = o.strList("inbound");
        r.ruleSet = o.strList("rule_set");
        r.ipIsPrivate = o.boolean("ip_is_private");
        r.protocol = o.strList("protocol");
    }
    if (kind == RuleKind::route) {
        r.action = o.str("action");
        // A rule without an action is a route rule, so {"outbound": "direct"} needs no action key
        // but does need the outbound.
        if (r.action.empty()) r.action = "route";
        if (r.action != "route" && r.action != "sniff" && r.action != "hijack-dns")
            bad(o.at("action"), "unknown action \"" + r.action + "\"");
        r.outbound = o.str("outbound");
        if (r.action == "route" && r.outbound.empty()) bad(o.at("outbound"), "missing");
        r.overrideAddress = o.str("override_address");
        r.overridePort = o.integer("override_port", 0, 65535);
        // An override_port of 0 counts as given, since the test is for presence and not for the
        // value.
        if (r.action != "route" && (!r.outbound.empty() || !r.overrideAddress.empty() || r.overridePort))
            bad(path, "action \"" + r.action + "\" takes no outbound or override");
    } else if (kind == RuleKind::dns) {
        r.server = o.reqStr("server");
    }
    o.finish();
    return r;
}

// Fills rs.rules from the file. Trouble with the file as a whole is reported under where, the
// configuration key; trouble inside it is reported under "rule set " and the tag.
void loadLocalRuleSet(RuleSet& rs, const std::string& where) {
    auto text = readSmallFile(rs.path, kMaxDocumentBytes);
    if (!text) bad(where, "cannot read rule set file " + rs.path + ": " + text.error().message);
    // Depth is measured on the raw text, before the parser builds anything from it.
    if (!jsonDepthWithin(*text)) bad(where, "rule set file " + rs.path + " nests too deeply");
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) bad(where, "rule set file " + rs.path + " is not JSON");
    std::string path = "rule set " + rs.tag;
    Obj o(j, path);
    // Read for its check alone: it must be present and from 1 to 3, and taking it keeps finish
    // from calling it unknown.
    auto version = o.integer("version", 1, 3, true);
    (void)version;
    const auto& rules = o.list("rules");
    for (size_t i = 0; i < rules.size(); ++i) rs.rules.push_back(readRule(rules[i], idx(path + ".rules", i), RuleKind::headless));
    o.finish();
}

// Lookups by tag return the first match, so a second item with the same tag could never be
// reached; such a list is refused.
template <class T, class F>
void uniqueTags(const std::vector<T>& items, F tagOf, const std::string& what) {
    std::set<std::string> seen;
    for (const auto& it : items) {
        const std::string& t = tagOf(it);
        if (t.empty()) bad(what, "empty tag");
        if (!seen.insert(t).second) bad(what, "duplicate tag \"" + t + "\"");
    }
}

// Reads every section before following any reference, because an outbound or rule may name
// something defined further on.
Config read(const json& root) {
    Obj top(root, "");
    Config c;
    // Without this section the log fields keep the defaults of Config itself.
    if (auto l = top.take("log")) {
        Obj o(*l, "log");
        c.logLevel = o.str("level");
        if (c.logLevel.empty()) c.logLevel = "info";
        static const std::set<std::string> levels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
        if (!levels.count(c.logLevel)) bad("log.level", "unknown level \"" + c.logLevel + "\"");
        c.logTimestamp = o.boolean("timestamp").value_or(true);
        o.finish();
    }
    const auto& ins = top.list("inbounds");
    for (size_t i = 0; i < ins.size(); ++i) c.inbounds.push_back(readInbound(ins[i], idx("inbounds", i)));
    const auto& outs = top.list("outbounds");
    for (size_t i = 0; i < outs.size(); ++i) c.outbounds.push_back(readOutbound(outs[i], idx("outbounds", i)));
    if (auto d = top.take("dns")) {
        Obj o(*d, "dns");
        // Moved into c.dns at the end of the section, so an unset c.dns later means that no dns
        // section was given.
        Dns dns;
        const auto& servers = o.list("servers");
        for (size_t i = 0; i < servers.size(); ++i) {
            Obj so(servers[i], idx("dns.servers", i));
            DnsServer s;
            s.type = so.reqStr("type");
            if (s.type != "udp") bad(so.at("type"), "unknown DNS server type \"" + s.type + "\"");
            s.tag = so.reqStr("tag");
            s.server = so.reqStr("server");
            if (!IpAddr::parse(s.server)) bad(so.at("server"), "must be an IP address");
            s.port = so.integer("server_port", 1, 65535).value_or(53);
            s.detour = so.str("detour");
            so.finish();
            dns.servers.push_back(std::move(s));
        }
        const auto& rules = o.list("rules");
        for (size_t i = 0; i < rules.size(); ++i) dns.rules.push_back(readRule(rules[i], idx("dns.rules", i), RuleKind::dns));
        dns.final = o.str("final");
        dns.strategy = o.str("strategy");
        // The empty string stands for a strategy that was left out.
        static const std::set<std::string> strategies = {"", "ipv4_only", "ipv6_only", "prefer_ipv4", "prefer_ipv6"};
        if (!strategies.count(dns.strategy)) bad("dns.strategy", "unknown strategy \"" + dns.strategy + "\"");
        o.finish();
        c.dns = std::move(dns);
    }
    if (auto r = top.take("route")) {
        Obj o(*r, "route");
        const auto& sets = o.list("rule_set");
        for (size_t i = 0; i < sets.size(); ++i) {
            std::string p = idx("route.rule_set", i);
            Obj so(sets[i], p);
            RuleSet rs;
            rs.tag = so.reqStr("tag");
            rs.type = so.reqStr("type");
            rs.format = so.reqStr("format");
            // The two types take different keys: a url on a local set, or a path on a remote one,
            // is refused as unknown.
            if (rs.type == "local") {
                rs.path = so.reqStr("path");
                if (rs.format != "source") bad(so.at("format"), "only source local rule sets are read");
            } else if (rs.type == "remote") {
                rs.url = so.reqStr("url");
                rs.downloadDetour = so.str("download_detour");
                if (so.has("update_interval")) rs.updateInterval = durationKey(so, "update_interval");
                if (rs.format != "binary" && rs.format != "source") bad(so.at("format"), "unknown format \"" + rs.format + "\"");
            } else {
                bad(so.at("type"), "unknown rule set type \"" + rs.type + "\"");
            }
            so.finish();
            c.route.ruleSets.push_back(std::move(rs));
        }
        const auto& rules = o.list("rules");
        for (size_t i = 0; i < rules.size(); ++i) c.route.rules.push_back(readRule(rules[i], idx("route.rules", i), RuleKind::route));
        c.route.final = o.str("final");
        c.route.defaultDomainResolver = o.str("default_domain_resolver");
        c.route.autoDetectInterface = o.boolean("auto_detect_interface").value_or(false);
        o.finish();
    }
    if (auto e = top.take("experimental")) {
        Obj o(*e, "experimental");
        if (auto cf = o.take("cache_file")) {
            Obj co(*cf, "experimental.cache_file");
            c.cacheFileEnabled = co.boolean("enabled").value_or(false);
            c.cacheFilePath = co.str("path");
            co.finish();
        }
        if (auto ca = o.take("clash_api")) {
            Obj co(*ca, "experimental.clash_api");
            c.controller = co.str("external_controller");
            c.secret = co.str("secret");
            co.finish();
            if (!c.controller.empty()) {
                // The split also fills controllerHost and controllerPort, and the host it finds
                // must then parse as an address.
                if (!splitHostPort(c.controller, c.controllerHost, c.controllerPort) || !IpAddr::parse(c.controllerHost))
                    bad("experimental.clash_api.external_controller", "must be address:port");
            }
        }
        o.finish();
    }
    // Has to follow the last section, or a valid one would be reported as unknown.
    top.finish();

    // Cross references: every tag a rule, selector, server or set names must exist.
    uniqueTags(c.inbounds, [](const Inbound& i) -> const std::string& { return i.tag; }, "inbounds");
    uniqueTags(c.outbounds, [](const Outbound& o) -> const std::string& { return o.tag; }, "outbounds");
    uniqueTags(c.route.ruleSets, [](const RuleSet& r) -> const std::string& { return r.tag; }, "route.rule_set");
    if (c.outbounds.empty()) bad("outbounds", "at least one outbound is needed");
    auto needOutbound = [&](const std::string& tag, const std::string& where) {
        if (!c.outbound(tag)) bad(where, "unknown outbound \"" + tag + "\"");
    };
    for (size_t i = 0; i < c.outbounds.size(); ++i) {
        const auto& o = c.outbounds[i];
        if (o.type != "selector") continue;
        std::set<std::string> members;
        for (const auto& m : o.outbounds) {
            needOutbound(m, idx("outbounds", i) + ".outbounds");
            // The lookup cannot be null: needOutbound has just thrown for an unknown tag. The
            // order of these two lines matters.
            if (c.outbound(m)->type == "selector") bad(idx("outbounds", i) + ".outbounds", "a selector cannot hold a selector");
            if (!members.insert(m).second) bad(idx("outbounds", i) + ".outbounds", "duplicate member \"" + m + "\"");
        }
        // A selector without a default passes; otherwise the tag must be among the members
        // gathered above.
        if (!o.defaultTag.empty() && !members.count(o.defaultTag))
            bad(idx("outbounds", i) + ".default", "\"" + o.defaultTag + "\" is not a member of selector \"" + o.tag + "\"");
    }
    if (c.dns) {
        uniqueTags(c.dns->servers, [](const DnsServer& s) -> const std::string& { return s.tag; }, "dns.servers");
        auto needServer = [&](const std::string& tag, const std::string& where) {
            for (const auto& s : c.dns->servers)
                if (s.tag == tag) return;
            bad(where, "unknown DNS server \"" + tag + "\"");
        };
        for (size_t i = 0; i < c.dns->servers.size(); ++i)
            if (!c.dns->servers[i].detour.empty()) needOutbound(c.dns->servers[i].detour, idx("dns.servers", i) + ".detour");
        for (size_t i = 0; i < c.dns->rules.size(); ++i) {
            needServer(c.dns->rules[i].server, idx("dns.rules", i) + ".server");
            for (const auto& s : c.dns->rules[i].ruleSet)
                if (!c.ruleSet(s)) bad(idx("dns.rules", i) + ".rule_set", "unknown rule set \"" + s + "\"");
            for (const auto& t : c.dns->rules[i].inbound)
                if (!c.inbound(t)) bad(idx("dns.rules", i) + ".inbound", "unknown inbound \"" + t + "\"");
        }
        if (!c.dns->final.empty()) needServer(c.dns->final, "dns.final");
        // The resolver is a route key but names a DNS server, so it is checked here; with no dns
        // section at all, naming one is an error.
        if (!c.route.defaultDomainResolver.empty()) needServer(c.route.defaultDomainResolver, "route.default_domain_resolver");
    } else if (!c.route.defaultDomainResolver.empty()) {
        bad("route.default_domain_resolver", "no DNS servers are configured");
    }
    for (size_t i = 0; i < c.route.rules.size(); ++i) {
        const auto& r = c.route.rules[i];
        std::string p = idx("route.rules", i);
        // readRule has already made sure that the other actions carry no outbound.
        if (r.action == "route") needOutbound(r.outbound, p + ".outbound");
        for (const auto& t : r.inbound)
            if (!c.inbound(t)) bad(p + ".inbound", "unknown inbound \"" + t + "\"");
        for (const auto& s : r.ruleSet)
            if (!c.ruleSet(s)) bad(p + ".rule_set", "unknown rule set \"" + s + "\"");
    }
    for (size_t i = 0; i < c.route.ruleSets.size(); ++i) {
        // Not const, because loading a local set adds its rules to this entry.
        auto& rs = c.route.ruleSets[i];
        if (!rs.downloadDetour.empty()) needOutbound(rs.downloadDetour, idx("route.rule_set", i) + ".download_detour");
        if (rs.type == "local") loadLocalRuleSet(rs, idx("route.rule_set", i) + ".path");
    }
    if (!c.route.final.empty()) needOutbound(c.route.final, "route.final");
    // Compares port numbers alone, so two inbounds on different addresses may not share one
    // either. Port 0 may repeat, and a tun has no listening port.
    std::set<int> ports;
    for (const auto& in : c.inbounds)
        if (in.type != "tun" && in.listenPort != 0 && !ports.insert(in.listenPort).second)
            bad("inbounds", "two inbounds listen on port " + std::to_string(in.listenPort));
    return c;
}

}  // namespace

// Gives the fixed port, or else the low end of the first range: "20000:30000" gives 20000. An
// outbound with neither, such as a selector, gives 0.
int Outbound::firstPort() const {
    if (serverPort) return *serverPort;
    if (serverPorts.empty()) return 0;
    const auto& s = serverPorts.front();
    return std::atoi(s.substr(0, s.find(':')).c_str());
}

// The pointer leads into the outbounds vector, so it holds only while that vector is not changed.
// An unknown tag gives null.
const Outbound* Config::outbound(const std::string& tag) const {
    for (const auto& o : outbounds)
        if (o.tag == tag) return &o;
    return nullptr;
}
const Inbound* Config::inbound(const std::string& tag) const {
    for (const auto& i : inbounds)
        if (i.tag == tag) return &i;
    return nullptr;
}
const RuleSet* Config::ruleSet(const std::string& tag) const {
    for (const auto& r : route.ruleSets)
        if (r.tag == tag) return &r;
    return nullptr;
}

// Reads a regular file whole, or fails once it proves larger than limit; a file of exactly limit
// bytes is accepted.
Result<std::string> readSmallFile(const std::string& path, size_t limit) {
    // Not blocking on open, so that a pipe in the file's place cannot hold the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    struct stat st{};
    // Asked of the open descriptor and not of the path, so the answer is about the very file that
    // is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Tested after each piece, so at most one buffer beyond the limit is held in memory.
        if (out.size() > limit) {
            ::close(fd);
            return fail("larger than " + std::to_string(limit) + " bytes");
        }
    }
    ::close(fd);
    return out;
}

Result<Config> parseConfig(const std::string& text) {
    if (text.size() > kMaxDocumentBytes) return fail("configuration is larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
    if (!jsonDepthWithin(text)) return fail("configuration nests deeper than " + std::to_string(kMaxJSONDepth) + " levels");
    // With exceptions turned off, bad JSON comes back as a discarded value.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("configuration is not valid JSON");
    try {
        return read(j);
    } catch (const ConfigError& e) {
        // The message already starts with the key's path, so nothing is added to it.
        return fail(e.message);
    } catch (const json::exception& e) {
        return fail(std::string("configuration: ") + e.what());
    }
}

// The file's path is put in front of read failures; errors in the content name just the key.
Result<Config> loadConfig(const std::string& path) {
    auto text = readSmallFile(path, kMaxDocumentBytes);
    if (!text) return fail("cannot read configuration " + path + ": " + text.error().message);
    return parseConfig(*text);
}

}  // namespace velor::netcore
