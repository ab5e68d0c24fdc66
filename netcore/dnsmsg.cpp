/*
 * Builds and takes apart DNS messages held as byte strings, without keeping state between calls.
 * The parsers walk a message with readName, which checks bounds and leaves the position just past
 * the name, and then check that the fixed fields behind it are present before u16 reads them.
 * Replies are made from the query itself: emptyReply turns its header and question into a reply,
 * and addressReply appends records to that result.
 */
#include "netcore/dnsmsg.h"

#include "common/text.h"

namespace velor::netcore {

namespace {

// Does no bounds check: the caller must know that i + 1 is inside the message. The casts to
// uint8_t keep bytes above 0x7F from being sign-extended.
uint16_t u16(const std::string& m, size_t i) { return static_cast<uint16_t>((static_cast<uint8_t>(m[i]) << 8) | static_cast<uint8_t>(m[i + 1])); }
void put16(std::string& m, uint16_t v) {
    m += static_cast<char>(v >> 8);
    m += static_cast<char>(v & 0xFF);
}

// Reads a possibly compressed name at `pos`; moves `pos` past it in the message.
bool readName(const std::string& m, size_t& pos, std::string& out) {
    size_t p = pos;
    bool jumped = false;
    int hops = 0;
    out.clear();
    while (true) {
        if (p >= m.size()) return false;
        uint8_t len = static_cast<uint8_t>(m[p]);
        if ((len & 0xC0) == 0xC0) {
            // The hop limit ends names whose pointers form a loop.
            if (p + 1 >= m.size() || ++hops > 16) return false;
            // Only the first pointer moves pos. It takes two bytes where the name stands, however
            // far the rest of the name lies from there.
            if (!jumped) pos = p + 2;
            jumped = true;
            // The low 14 bits are an offset from the start of the message: 0xC0 0x0C leads to 12,
            // the first byte after the header.
            p = ((len & 0x3F) << 8) | static_cast<uint8_t>(m[p + 1]);
            continue;
        }
        if (len == 0) {
            if (!jumped) pos = p + 1;
            return true;
        }
        if (p + 1 + len > m.size()) return false;
        if (!out.empty()) out += '.';
        out.append(m, p + 1, len);
        p += 1 + len;
    }
}

}  // namespace

// Writes a header with one question, then the name as length-prefixed labels: "a.example" becomes
// 1, a, 7, example, 0.
std::optional<std::string> buildQuery(uint16_t id, const std::string& name, uint16_t type) {
    std::string m;
    put16(m, id);
    put16(m, 0x0100);  // recursion desired
    put16(m, 1);
    put16(m, 0);
    put16(m, 0);
    put16(m, 0);
    std::string n = name;
    // One trailing dot is accepted and dropped; a lone dot leaves an empty name, which is refused.
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty() || n.size() > 253) return std::nullopt;
    for (const auto& label : split(n, '.')) {
        // An empty label would read as the end of the name, and a length above 63 would reach into
        // the two bits that mark a pointer.
        if (label.empty() || label.size() > 63) return std::nullopt;
        m += static_cast<char>(label.size());
        m += label;
    }
    m += '\0';
    put16(m, type);
    put16(m, 1);
    return m;
}

std::optional<Question> parseQuestion(const std::string& msg) {
    // The header takes 12 bytes and the question count is at offset 4. Further questions are
    // ignored.
    if (msg.size() < 12 || u16(msg, 4) < 1) return std::nullopt;
    Question q;
    q.id = u16(msg, 0);
    size_t pos = 12;
    if (!readName(msg, pos, q.name) || pos + 4 > msg.size()) return std::nullopt;
    q.type = u16(msg, pos);
    return q;
}

// Success with an empty list means that the name has no address of the asked type; dnsResolve then
// tries the next type.
Result<std::vector<IpAddr>> parseAnswers(const std::string& m, uint16_t expectId) {
    if (m.size() < 12) return fail("dns: short reply");
    if (u16(m, 0) != expectId) return fail("dns: reply to another query");
    int rcode = u16(m, 2) & 0x0F;
    if (rcode == 3) return fail("dns: no such host");
    if (rcode != 0) return fail("dns: server failure (rcode " + std::to_string(rcode) + ")");
    size_t pos = 12;
    std::string name;
    for (int i = 0; i < u16(m, 4); ++i) {
        if (!readName(m, pos, name) || pos + 4 > m.size()) return fail("dns: malformed reply");
        pos += 4;
    }
    std::vector<IpAddr> out;
    for (int i = 0; i < u16(m, 6); ++i) {
        if (!readName(m, pos, name) || pos + 10 > m.size()) return fail("dns: malformed reply");
        // Ten fixed bytes follow the name: type, class, a four-byte lifetime and the data length,
        // which is therefore at offset 8.
        uint16_t type = u16(m, pos), len = u16(m, pos + 8);
        pos += 10;
        if (pos + len > m.size()) return fail("dns: malformed reply");
        // Other records, such as aliases, are stepped over by their length, so addresses listed
        // after an alias are still found.
        if ((type == kTypeA && len == 4) || (type == kTypeAAAA && len == 16)) {
            IpAddr a;
            a.v6 = type == kTypeAAAA;
            for (size_t k = 0; k < len; ++k) a.bytes[k] = static_cast<uint8_t>(m[pos + k]);
            out.push_back(a);
        }
        pos += len;
    }
    return out;
}

std::string emptyReply(const std::string& query, int rcode) {
    std::string r = query.substr(0, 12);
    if (r.size() < 12) r.resize(12, '\0');
    // Sets the response and recursion-available bits, keeps the client's recursion-desired bit and
    // adds the rcode: flags 0x0100 with rcode 2 give 0x8182.
    uint16_t flags = static_cast<uint16_t>(0x8000 | (u16(r, 2) & 0x0100) | 0x0080 | (rcode & 0x0F));
    r[2] = static_cast<char>(flags >> 8);
    r[3] = static_cast<char>(flags & 0xFF);
    // Keep the question, drop every other section.
    size_t pos = 12;
    std::string name;
    if (query.size() > 12 && u16(query, 4) >= 1 && readName(query, pos, name) && pos + 4 <= query.size()) {
        r[4] = 0;
        r[5] = 1;
        r += query.substr(12, pos + 4 - 12);
    } else {
        r[4] = r[5] = 0;
    }
    for (int i = 6; i < 12; ++i) r[i] = 0;
    return r;
}

std::string addressReply(const std::string& query, const std::vector<IpAddr>& addrs) {
    std::string r = emptyReply(query, 0);
    auto q = parseQuestion(query);
    if (!q) return emptyReply(query, 1);
    uint16_t n = 0;
    for (const auto& a : addrs) {
        // Keeps addresses of the asked family; for other types the reply stays without answers.
        if ((q->type == kTypeA && a.v6) || (q->type == kTypeAAAA && !a.v6) || (q->type != kTypeA && q->type != kTypeAAAA)) continue;
        put16(r, 0xC00C);  // the name of the question
        put16(r, a.v6 ? kTypeAAAA : kTypeA);
        put16(r, 1);
        put16(r, 0);
        put16(r, 60);
        put16(r, a.v6 ? 16 : 4);
        r.append(reinterpret_cast<const char*>(a.bytes.data()), a.v6 ? 16 : 4);
        ++n;
    }
    // The answer count is filled in last, as it is known only after the filter.
    r[6] = static_cast<char>(n >> 8);
    r[7] = static_cast<char>(n & 0xFF);
    return r;
}

}  // namespace velor::netcore
