// Releases for the update tests: archive bytes with their SHA-256 and Ed25519
// signature, the feed with its signed trailer, and the provider's permission
// metadata. Everything is signed with tests/support/keys/test_update.pem, the
// key whose public half the test build links; the same release always gives
// the same bytes (Ed25519 signatures are deterministic).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"

namespace velor::test {

struct ReleaseArchive {
    std::string kind;       // "full" or "delta"
    int64_t fromBuild = 0;  // the base build of a delta; 0 for a full archive
    std::string bytes;
    std::string sha256;     // lowercase hexadecimal
    std::string signature;  // standard Base64 of the Ed25519 signature of bytes

    std::string fileName() const;     // "full.zip" or "delta.patch"
    std::string loopbackURL() const;  // http://127.0.0.1:40483/artifact/<sha256>/<file name>
    std::string cdnPath() const;      // /app/macos/<sha256>/<file name>
};

// size bytes made from seed (the same seed, the same bytes).
ReleaseArchive makeArchive(const std::string& kind, size_t size, uint32_t seed, int64_t fromBuild = 0);

struct Release {
    std::string decision = "offer";
    int64_t build = 13;
    std::string version = "0.1.8";  // the short version of the feed and "version" of the metadata
    std::string title = "Велор 0.1.8";
    std::string description = "Исправления";
    bool required = false;
    std::string notice;
    std::string revision = "1";
    // The first is the item's enclosure, the others stand in its deltas.
    std::vector<ReleaseArchive> archives;
};

// An offer of build 13 with a full archive and a delta from build 12.
Release sampleRelease();

// The feed's signed part; it has an item only for the decision "offer".
std::string releaseFeedXML(const Release& r);
// signedPart followed by its trailer, signed with the test update key.
std::string signFeed(std::string_view signedPart);
inline std::string signedReleaseFeed(const Release& r) { return signFeed(releaseFeedXML(r)); }

// The permission metadata with the given feed text and valid_until = now + validFor.
nlohmann::ordered_json releaseMetadata(const Release& r, const std::string& feed, SysTime now,
                                       std::chrono::seconds validFor = std::chrono::seconds(60));
inline nlohmann::ordered_json releaseMetadata(const Release& r, SysTime now,
                                              std::chrono::seconds validFor = std::chrono::seconds(60)) {
    return releaseMetadata(r, signedReleaseFeed(r), now, validFor);
}

// The raw 32-byte public half of the test update key, and signing with it.
std::string testUpdatePublicKey();
std::string testUpdateSign(std::string_view message);

// Hexadecimal SHA-256.
std::string sha256Hex(std::string_view bytes);

}  // namespace velor::test
