// The application's bundle as a release carries it: laid out in a folder,
// every file a regular one, and zipped as the full archive an update
// installs, signed with the test update key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/release_maker.h"

namespace velor::test {

// Info.json of a bundle of build.
std::string appBundleInfo(int64_t build);

// The bundle of build in folder (made when missing): Info.json, and in its
// resources channels, the status glyph, helper as the user helper and the
// build's netcore, each a copy without its debugging sections.
void layAppBundle(const std::filesystem::path& folder, int64_t build, const std::string& helper,
                  const std::string& channels);

// A zip of folder at zipPath: its files and folders by relative name, with
// their modes; its bytes. Throws when the zip cannot be written.
std::string zipFolder(const std::filesystem::path& folder, const std::filesystem::path& zipPath);

// The full archive of a release made of these bytes, signed with the test update key.
ReleaseArchive fullArchive(std::string bytes);

}  // namespace velor::test
