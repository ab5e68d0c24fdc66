// States of the snapshot tool beyond the main window: the status item and
// its menu, its glyphs and modal alerts; and the helpers the account
// window's states share with them.
#pragma once

#include <string>

#include "app/platform/alerts.h"
#include "app/snapshots/snapshots.h"
#include "app/status_menu.h"

namespace velor::app {

// The panel with the item for this status, and its menu open below it.
Snapshot menuState(std::string name, Status status, UpdateOffer update = {});
// The panel with one of the glyphs, and the glyph four times as large.
Snapshot glyphState(std::string name, GlyphKind kind);
Snapshot alertState(std::string name, Alert alert);
// The log export's save panel (save), else the server list's folder panel,
// over a home folder of its own.
Snapshot panelState(std::string name, bool save);

// Runs the event loop for ms milliseconds.
void settleFor(int ms);
// The widget shown, grabbed and hidden again.
QImage grabShown(QWidget& w);
// The picture on a backdrop at least as wide as the main window.
QImage atLeastWindowWide(const QImage& in);

}  // namespace velor::app
