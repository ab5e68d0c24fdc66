// The signed update feed: the signature trailer and the strict walk over the
// RSS subset the updater reads. No state of the helper is used here, so the
// application's updater links the same checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velor {

// The feed's fixed names, shared with the feed signer and the application's updater.
namespace feednames {
// The trailer comment opens with "<!-- " + kSignatureMarker + ":".
inline constexpr const char* kSignatureMarker = "velorFeedSignature";
// The updater's extensions, declared in feeds under kUpdaterPrefix.
inline constexpr const char* kUpdaterNamespace = "https://velor.example/ns/updater-feed/1";
inline constexpr const char* kUpdaterPrefix = "updater";
// The product's own extension, declared under kProductPrefix.
inline constexpr const char* kProductNamespace = "https://velor.example/ns/app-updates/1";
inline constexpr const char* kProductPrefix = "velor";
// The namespace of namespace declarations (xmlns:p="..."); a default
// declaration has the empty local name.
inline constexpr const char* kXMLNSNamespace = "http://www.w3.org/2000/xmlns/";
}  // namespace feednames

// Limits of a signed feed text and of its walk.
inline constexpr size_t kMaxFeedBytes = 131072;
inline constexpr size_t kMaxFeedDepth = 12;

// An element or attribute name after prefix resolution.
struct UpdateName {
    std::string Space;  // namespace URI; empty for none
    std::string Local;
    bool operator==(const UpdateName&) const = default;
};

struct UpdateEnclosure {
    std::string URL;
    int64_t Length = 0;
    std::string Signature;  // updater:edSignature
    std::string From;       // updater:deltaFrom
    bool operator==(const UpdateEnclosure&) const = default;
};

struct UpdateDeltas {
    std::vector<UpdateEnclosure> Enclosures;
};

struct UpdateFeedItem {
    std::string Version;       // updater:version
    std::string ShortVersion;  // updater:shortVersionString, the version shown to people
    int64_t Protocol = 0;      // velor:helperProtocol
    std::string Description;
    std::string Notes;         // updater:releaseNotesLink; refused by the walk, so always empty
    UpdateEnclosure Enclosure;
    UpdateDeltas Deltas;
};

struct UpdateFeed {
    UpdateName XMLName;
    std::vector<UpdateFeedItem> Items;
};

// Checks the trailer and its Ed25519 signature (key: 32 raw bytes) and returns
// the signed part, the bytes before the trailer.
Result<std::string> verifyAppcastFeed(std::string_view data, std::string_view key);

// Walks raw under the allow-lists and, when it passes, fills out.
Status decodeUpdateFeed(std::string_view raw, UpdateFeed& out);

// The allow-lists. The root's parent is the empty name.
bool updateElementAllowed(const UpdateName& parent, const UpdateName& name);
bool updateAttributeAllowed(const UpdateName& element, const UpdateName& attribute, std::string_view value);

// Pure Ed25519 (no context, no pre-hash) of message under a 32-byte public key.
bool ed25519Verify(std::string_view key, std::string_view message, std::string_view signature);

}  // namespace velor
