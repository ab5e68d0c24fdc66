// Duration texts as the engine's configuration format writes them: one or more
// decimal numbers, each with an optional fraction and a unit ("30s", "1m30s",
// "1.5m", "500ms", "2h"). The engine and the channel checks share this grammar,
// so a hop interval that passes a check also starts the engine.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velor {

// The duration a text names, or nothing when it is not a duration. Units: ns,
// us (also "µs", "μs"), ms, s, m, h, d. "0" alone is zero; a leading sign is
// allowed; every other number needs a unit. Values past about 292 years fail.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace velor
