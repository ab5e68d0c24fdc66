#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "common/json_reader.h"
#include "common/private_file.h"
#include "common/text.h"
#include "helper/tunnel/engine.h"

namespace velor {
namespace {

// A secret that cannot be stored still serves this process.
void writeSecret(const std::string& path, const std::string& secret) { (void)writePrivateAtomic(path, secret); }

}  // namespace

bool acceptableEngineSecret(std::string_view s) {
    if (s.size() < 48 || s.size() > 128 || s.size() % 2 != 0) return false;
    for (unsigned char c : s)
        if (!std::isxdigit(c)) return false;
    return true;
}

std::string loadEngineSecret(const std::string& folder) {
    std::string path = folder + "/engine.secret";
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        // A secret the service would refuse would block every start, so it is
        // replaced rather than kept.
        if (acceptableEngineSecret(ss.str())) return ss.str();
    }
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        // Without the random source no secret can be trusted; the file is left alone.
        return {};
    }
    std::string secret = toHex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    writeSecret(path, secret);
    return secret;
}

std::string secretFromConfig(const std::string& document) {
    auto j = readJSON(document);
    if (!j) return {};
    const nlohmann::json* at = &*j;
    for (const char* key : {"experimental", "clash_api", "secret"}) {
        if (!at->is_object()) return {};
        auto it = at->find(key);
        if (it == at->end()) return {};
        at = &*it;
    }
    return at->is_string() ? at->get<std::string>() : std::string();
}

std::string oneLine(std::string_view text) {
    std::string replaced;
    for (char c : text) {
        if (c == '\n') replaced += " ;";
        else replaced += c;
    }
    std::string out;
    for (const auto& f : splitFields(replaced)) {
        if (!out.empty()) out += ' ';
        out += f;
    }
    return out;
}

}  // namespace velor
