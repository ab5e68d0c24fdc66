// The test build's account of what its windows show, for drivers that work
// the application through the display as a person would: every visible
// window and menu with the texts, states and places on screen of its
// widgets, as one JSON document. Painted widgets (the power button, the
// metric tiles, the channel rows) report what they draw.
#pragma once

#include <QRect>

#include <nlohmann/json.hpp>

class QSystemTrayIcon;

namespace velor::app {

// The visible top-level widgets; with the status item's place when there is one.
nlohmann::ordered_json describeScreen(const QSystemTrayIcon* item);

// Writes the account to path whole (a temporary file renamed over it), so a
// reader never sees half of one; false when it could not.
bool writeScreen(const std::string& path, const nlohmann::ordered_json& screen);

}  // namespace velor::app
