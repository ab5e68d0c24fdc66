// What the status item and its menu show, from the user helper's status and
// the update state alone: a pure presenter, so that the rules are tested
// without a panel. The shell paints the item and builds the QMenu from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/client/status.h"

namespace velor::app {

namespace texts {
inline constexpr const char* kItemTooltip = "Велор";
inline constexpr const char* kItemTooltipUpdate = "Велор: требуется обновление";
inline constexpr const char* kMenuConnected = "Подключено: ";
inline constexpr const char* kMenuBypass = "Трафик идёт мимо: ";
inline constexpr const char* kMenuNoChannel = "—";
inline constexpr const char* kMenuDisconnected = "Отключено";
inline constexpr const char* kMenuUpdateRequired = "Требуется обновление — обновить";
inline constexpr const char* kMenuUpdateAvailable = "Доступно обновление — установить";
inline constexpr const char* kMenuConnect = "Подключить";
inline constexpr const char* kMenuDisconnect = "Отключить";
inline constexpr const char* kMenuShow = "Показать окно";
inline constexpr const char* kMenuCheckUpdates = "Проверить обновления";
inline constexpr const char* kMenuQuit = "Выйти и отключить";
}  // namespace texts

// The update controller's state as the item reads it.
struct UpdateOffer {
    bool required = false;   // the user helper requires the update
    bool available = false;  // a newer build than this one is offered
};

enum class GlyphKind { lit, dim, update };

struct ItemLook {
    bool lit = false;           // running, a probe answered, and the tunnel owns the default route
    bool updateNeeded = false;  // required and available
    GlyphKind glyph = GlyphKind::dim;
    std::string tooltip;        // also the accessibility label
};

ItemLook itemLook(const Status& status, const UpdateOffer& update);

enum class MenuAction { none, updates, pick, connectAutomatically, off, show, quit };

struct MenuRow {
    bool separator = false;
    std::string title;       // as it reads; menuLabel() makes the item's text
    bool enabled = true;
    bool checkable = false;  // a channel item
    bool checked = false;
    int64_t tag = -1;        // a channel item's index
    MenuAction action = MenuAction::none;
    bool quitKey = false;    // carries Ctrl+Q

    bool operator==(const MenuRow&) const = default;
};

// The menu's rows, in order, for the status at the moment it opens.
std::vector<MenuRow> statusMenu(const Status& status, const UpdateOffer& update);

// A title as a menu item's text: "&" marks a mnemonic there, so each is doubled.
std::string menuLabel(const std::string& title);

}  // namespace velor::app
