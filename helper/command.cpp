/*
 * Turns commands and replies into single-line JSON and back, and finds where a JSON object ends in
 * a stream that arrives in pieces. The encoders leave out many members that hold their default,
 * and the decoders start from a default struct, so a member left out comes back as that default.
 * Decoding parses the text, copies typed members through a small reader that remembers its first
 * type fault, and looks at that fault only after the nested parts. The scanner is independent of
 * both: it is fed bytes until it reports done, and the text up to its end can then be decoded.
 */
#include "helper/command.h"

namespace velor {

using ojson = nlohmann::ordered_json;

namespace {

// A typed member reader: absent and null leave the target as it is.
struct Members {
    // Held by reference: the parsed document must outlive the reader and the pointers find
    // returns.
    const ojson& obj;
    std::string bad;  // the first member of the wrong type

    const ojson* find(const char* key) {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void text(const char* key, std::string& out) {
        if (const ojson* v = find(key)) {
            if (v->is_string()) out = v->get<std::string>();
            else fault(key);
        }
    }
    void flag(const char* key, bool& out) {
        if (const ojson* v = find(key)) {
            if (v->is_boolean()) out = v->get<bool>();
            else fault(key);
        }
    }
    // Takes whole numbers that fit int64_t. The library stores large positive numbers as unsigned,
    // so 9223372036854775808 is a fault here instead of wrapping to a negative value; 3.0 is a
    // fault too, being a floating-point number.
    void integer(const char* key, int64_t& out) {
        if (const ojson* v = find(key)) {
            if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
                out = v->get<int64_t>();
            else fault(key);
        }
    }
    // Reading goes on after a fault, and the target keeps its earlier value. The decoder must
    // therefore look at bad before it hands out the struct.
    void fault(const char* key) {
        if (bad.empty()) bad = key;
    }
};

Error typeError(const std::string& key) { return Error("json: cannot decode member \"" + key + "\""); }

Result<ojson> parseObject(std::string_view text) {
    auto j = readOrderedJSON(text);
    if (!j) return fail("json: " + j.error().message);
    if (!j->is_object()) return fail("json: not an object");
    return std::move(*j);
}

}  // namespace

// Members appear in the order they are assigned here, because ordered_json keeps insertion order.
ojson commandJSON(const Command& c) {
    ojson j = ojson::object();
    j["op"] = c.Op;
    if (c.FreshLogin) j["fresh_login"] = true;
    if (c.API) {
        ojson a = ojson::object();
        a["method"] = c.API->Method;
        a["path"] = c.API->Path;
        if (c.API->Body) a["body"] = *c.API->Body;
        if (!c.API->Headers.empty()) {
            ojson h = ojson::object();
            for (const auto& [k, v] : c.API->Headers) h[k] = v;
            a["headers"] = h;
        }
        j["api"] = a;
    }
    j["index"] = c.Index;
    // Tests presence, not content: a Config holding JSON null is still sent as "config":null,
    // which decodeCommand reads back as present.
    if (c.Config) j["config"] = *c.Config;
    if (!c.Reason.empty()) j["reason"] = c.Reason;
    if (c.Bootstrap) j["bootstrap"] = *c.Bootstrap;
    if (!c.Token.empty()) j["token"] = c.Token;
    if (c.Enabled) j["enabled"] = true;
    if (!c.Secret.empty()) j["secret"] = c.Secret;
    return j;
}

ojson replyJSON(const Reply& r) {
    ojson j = ojson::object();
    j["ok"] = r.OK;
    if (r.API) {
        ojson a = ojson::object();
        a["data"] = r.API->Data;
        a["status"] = r.API->Status;
        j["api"] = a;
    }
    if (r.PersistentCenterRoute) j["persistent_center_route"] = true;
    if (r.CenterRouting) j["center_routing"] = true;
    if (!r.Error.empty()) j["error"] = r.Error;
    j["running"] = r.Running;
    j["active"] = r.Active;
    j["version"] = r.Version;
    if (!r.Channels.empty()) {
        ojson list = ojson::array();
        for (const auto& ch : r.Channels) list.push_back(channelJSON(ch));
        j["channels"] = list;
    }
    j["protected"] = r.Protected;
    j["protection_armed"] = r.ProtectionArmed;
    if (!r.Token.empty()) j["token"] = r.Token;
    if (r.TokenStored) j["token_stored"] = true;
    if (r.EnginePID != 0) j["engine_pid"] = r.EnginePID;
    return j;
}

// dump without an indent writes no line breaks and escapes those inside strings, so the appended
// line feed is the only raw one in the message.
std::string encodeCommand(const Command& c) { return commandJSON(c).dump() + "\n"; }
std::string encodeReply(const Reply& r) { return replyJSON(r).dump() + "\n"; }

Result<Command> decodeCommand(std::string_view text) {
    auto parsed = parseObject(text);
    if (!parsed) return parsed.error();
    const ojson& j = *parsed;
    Command c;
    Members m{j, {}};
    m.text("op", c.Op);
    m.flag("fresh_login", c.FreshLogin);
    m.integer("index", c.Index);
    m.text("reason", c.Reason);
    m.text("token", c.Token);
    m.flag("enabled", c.Enabled);
    m.text("secret", c.Secret);
    // Looks the key up directly, since Members::find would turn a null config into an absent one.
    // The bootstrap below goes through find, so null there does mean absent.
    if (auto it = j.find("config"); it != j.end()) c.Config = *it;
    if (const ojson* b = m.find("bootstrap")) c.Bootstrap = *b;
    if (const ojson* a = m.find("api")) {
        if (!a->is_object()) return typeError("api");
        CenterAPICall call;
        Members am{*a, {}};
        am.text("method", call.Method);
        am.text("path", call.Path);
        if (const ojson* body = am.find("body")) call.Body = *body;
        if (const ojson* h = am.find("headers")) {
            if (!h->is_object()) return typeError("api.headers");
            // A header with a null value is dropped, while any other value that is not a string
            // fails the whole command.
            for (auto it = h->begin(); it != h->end(); ++it) {
                if (it->is_null()) continue;
                if (!it->is_string()) return typeError("api.headers");
                call.Headers[it.key()] = it->get<std::string>();
            }
        }
        // Faults inside the call get the prefix, so a numeric method is reported as "api.method".
        if (!am.bad.empty()) return typeError("api." + am.bad);
        c.API = std::move(call);
    }
    // Checked last, so a fault inside api wins over an earlier one at the top level:
    // {"op":1,"api":[]} names "api", not "op".
    if (!m.bad.empty()) return typeError(m.bad);
    return c;
}

Result<Reply> decodeReply(std::string_view text) {
    auto parsed = parseObject(text);
    if (!parsed) return parsed.error();
    const ojson& j = *parsed;
    Reply r;
    Members m{j, {}};
    m.flag("ok", r.OK);
    m.flag("persistent_center_route", r.PersistentCenterRoute);
    m.flag("center_routing", r.CenterRouting);
    m.text("error", r.Error);
    m.flag("running", r.Running);
    m.integer("active", r.Active);
    m.text("version", r.Version);
    m.flag("protected", r.Protected);
    m.flag("protection_armed", r.ProtectionArmed);
    m.text("token", r.Token);
    m.flag("token_stored", r.TokenStored);
    m.integer("engine_pid", r.EnginePID);
    if (const ojson* a = m.find("api")) {
        if (!a->is_object()) return typeError("api");
        CenterAPIReply api;
        Members am{*a, {}};
        // Taken as it stands, whatever its JSON type. Absent and null data end up the same,
        // because a default Data is null already.
        if (auto it = a->find("data"); it != a->end()) api.Data = *it;
        am.integer("status", api.Status);
        if (!am.bad.empty()) return typeError("api." + am.bad);
        r.API = std::move(api);
    }
    if (const ojson* list = m.find("channels")) {
        if (!list->is_array()) return typeError("channels");
        for (const auto& item : *list) {
            // decodeChannel takes the library's unordered json type, so each item is converted by
            // writing it out and parsing it again. One bad channel fails the whole reply.
            auto ch = decodeChannel(nlohmann::json::parse(item.dump()));
            if (!ch) return ch.error();
            r.Channels.push_back(std::move(*ch));
        }
    }
    if (!m.bad.empty()) return typeError(m.bad);
    return r;
}

// Keeps its state between calls, so an object may be split at any byte. The loop stops at the
// closing brace or at the first bad byte and leaves the rest of the piece unread.
JSONObjectScanner::Step JSONObjectScanner::feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && step_ == Step::more; ++i) {
        char c = bytes[i];
        if (!started_) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            if (c != '{') {
                step_ = Step::bad;
                break;
            }
            started_ = true;
        }
        if (!depth_.feed(std::string_view(&c, 1))) step_ = Step::bad;
        else if (depth_.depth() == 0) {
            // The opening brace has already raised the depth, so zero here means the object has
            // closed. The end counts from the start of the stream and lies just past the brace:
            // after the pieces " {" and "}\n", seen_ is 2 and i is 0, giving 3.
            step_ = Step::done;
            end_ = seen_ + i + 1;
        }
    }
    // Added after the loop, because the end computed above needs the count of bytes from earlier
    // calls only.
    seen_ += bytes.size();
    return step_;
}

}  // namespace velor
