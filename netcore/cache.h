// The engine's cache file: what each selector was last switched to through the
// local API. The engine the system drives on a Mac keeps that choice in its
// cache file and restores it at the next start over the selector's default;
// this engine does the same, so that a caller relying on the default alone
// fails here as it would there.
#pragma once

#include <map>
#include <string>

#include "common/result.h"

namespace velor::netcore {

using Selections = std::map<std::string, std::string>;  // selector tag -> member

// The stored choices; empty when the file is missing or is not one this engine
// wrote (it is then replaced at the next switch).
Selections loadSelections(const std::string& path);

// Replaces the file durably (a temporary sibling flushed and renamed over it,
// mode 0600): a crash leaves the old choices or the new ones, never an empty file.
Status saveSelections(const std::string& path, const Selections& selections);

}  // namespace velor::netcore
