/*
 * Turns a status and an update offer into the item's look and the menu's rows, with no state kept
 * between calls. statusMenu assembles rows through item and separator, which start from MenuRow's
 * defaults, so each row sets just what differs. Titles stay unescaped here; menuLabel doubles
 * ampersands when the text goes into a real menu.
 */
#include "app/status_menu.h"

namespace velor::app {
namespace {

// The active channel's name, or a dash when the index points at none.
std::string activeName(const Status& s) {
    // The cast keeps the comparison signed, and an empty list fails it for every index. With two
    // channels, 0 and 1 pass while -1 and 2 give the dash.
    if (s.active >= 0 && s.active < static_cast<int64_t>(s.channels.size()))
        return s.channels[static_cast<size_t>(s.active)];
    return texts::kMenuNoChannel;
}

MenuRow item(std::string title, MenuAction action) {
    MenuRow r;
    r.title = std::move(title);
    r.action = action;
    return r;
}

MenuRow separator() {
    MenuRow r;
    r.separator = true;
    return r;
}

}  // namespace

ItemLook itemLook(const Status& s, const UpdateOffer& u) {
    ItemLook look;
    look.lit = s.running && s.latency_ms >= 1 && s.primary;
    look.updateNeeded = u.required && u.available;
    // A needed update outranks a lit connection in the glyph, though look.lit keeps its own value.
    look.glyph = look.updateNeeded ? GlyphKind::update : look.lit ? GlyphKind::lit : GlyphKind::dim;
    look.tooltip = look.updateNeeded ? texts::kItemTooltipUpdate : texts::kItemTooltip;
    return look;
}

std::vector<MenuRow> statusMenu(const Status& s, const UpdateOffer& u) {
    std::vector<MenuRow> rows;
    MenuRow line = item(s.running ? (s.primary ? texts::kMenuConnected : texts::kMenuBypass) + activeName(s)
                                  : std::string(texts::kMenuDisconnected),
                        MenuAction::none);
    // The status line is information, so it is disabled as well as having no action.
    line.enabled = false;
    rows.push_back(line);
    if (u.available)
        rows.push_back(item(u.required ? texts::kMenuUpdateRequired : texts::kMenuUpdateAvailable, MenuAction::updates));
    rows.push_back(separator());
    // An absent permission counts as a refusal, which drops the channel rows and their closing
    // separator.
    if (s.allow_server_selection.value_or(false)) {
        for (size_t i = 0; i < s.channels.size(); ++i) {
            MenuRow c = item(s.channels[i], MenuAction::pick);
            c.checkable = true;
            c.tag = static_cast<int64_t>(i);
            // When disconnected no channel is checked, even if active still names one.
            c.checked = s.running && s.active == c.tag;
            rows.push_back(c);
        }
        rows.push_back(separator());
    }
    rows.push_back(s.running ? item(texts::kMenuDisconnect, MenuAction::off)
                             : item(texts::kMenuConnect, MenuAction::connectAutomatically));
    rows.push_back(item(texts::kMenuShow, MenuAction::show));
    rows.push_back(item(texts::kMenuCheckUpdates, MenuAction::updates));
    rows.push_back(separator());
    MenuRow quit = item(texts::kMenuQuit, MenuAction::quit);
    quit.quitKey = true;
    rows.push_back(quit);
    return rows;
}

std::string menuLabel(const std::string& title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        out += c;
        // "A&B" becomes "A&&B", which a menu displays as "A&B".
        if (c == '&') out += '&';
    }
    return out;
}

}  // namespace velor::app
