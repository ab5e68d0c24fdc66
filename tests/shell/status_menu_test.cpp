// The status item's presenter: what the glyph, tooltip and menu show for a
// status and an update offer.
#include <gtest/gtest.h>

#include "app/status_menu.h"

namespace velor::app {
namespace {

// Hand-built statuses and update offers go through itemLook and statusMenu, and the results are
// compared with tables of expected looks and rows. This helper gives a running status with two
// channels, where active is a zero-based index: 1 means "Два & три", while -1 and 2 name no
// channel. shortRows folds each menu row into a string, so a whole menu is compared at once and a
// mismatch prints readably. The last test covers the escaping of titles on its own.
Status running(int64_t active, bool primary, int64_t latency) {
    Status s({"Один", "Два & три"}, true);
    s.running = true;
    s.active = active;
    s.primary = primary;
    s.latency_ms = latency;
    return s;
}

// Lit takes all three: running, primary, and a latency above zero. In the table, 35 ms with
// primary set is lit, while 0 ms or primary unset is dim.
TEST(StatusItemLook, LitOnlyWhenTheTunnelCarriesTraffic) {
    struct Case {
        const char* name;
        Status status;
        UpdateOffer update;
        GlyphKind glyph;
        const char* tooltip;
    };
    Status off({"Один"}, true);
    // The offer's first flag is required and its second is available. Only both together give the
    // update glyph and tooltip, and they then win over a lit state as well as a dim one.
    const Case cases[] = {
        {"stopped", off, {}, GlyphKind::dim, "Велор"},
        {"running, verified, primary", running(0, true, 35), {}, GlyphKind::lit, "Велор"},
        {"no probe answered yet", running(0, true, 0), {}, GlyphKind::dim, "Велор"},
        {"traffic bypasses", running(0, false, 35), {}, GlyphKind::dim, "Велор"},
        {"available, not required", running(0, true, 35), {false, true}, GlyphKind::lit, "Велор"},
        {"required, not available", off, {true, false}, GlyphKind::dim, "Велор"},
        {"required and available", off, {true, true}, GlyphKind::update, "Велор: требуется обновление"},
        {"required and available while lit", running(0, true, 35), {true, true}, GlyphKind::update,
         "Велор: требуется обновление"},
    };
    for (const auto& c : cases) {
        ItemLook l = itemLook(c.status, c.update);
        EXPECT_EQ(l.glyph, c.glyph) << c.name;
        EXPECT_EQ(l.tooltip, c.tooltip) << c.name;
        // Needs no column of its own: the flag must be set exactly in the cases that expect the
        // update glyph.
        EXPECT_EQ(l.updateNeeded, c.glyph == GlyphKind::update) << c.name;
    }
}

// A row in short: "-" for a separator, "~" before a disabled title, "[x]" or
// "[ ]" and the tag before a channel item.
std::vector<std::string> shortRows(const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        // The order matters: a separator's other fields are ignored, and a checkable row shows its
        // mark and tag but not whether it is enabled. A checked row with tag 1 becomes "[x]1 Два &
        // три".
        if (r.separator) out.push_back("-");
        else if (r.checkable) out.push_back(std::string(r.checked ? "[x]" : "[ ]") + std::to_string(r.tag) + " " + r.title);
        else out.push_back((r.enabled ? "" : "~") + r.title);
    }
    return out;
}

TEST(StatusMenu, RowsFollowTheStatusWhenTheMenuOpens) {
    Status picking = running(1, true, 35);
    picking.allow_server_selection = true;
    // Selection allowed with no channels: the channel section is empty but its separator stays, so
    // the expected rows have two separators in a row.
    Status pickingEmpty({}, true);
    pickingEmpty.allow_server_selection = true;
    // Set to false explicitly, while the "connected" case leaves the field untouched. Both expect
    // the same rows, so an unset permission acts like a refusal.
    Status notAllowed = running(0, true, 35);
    notAllowed.allow_server_selection = false;
    const std::vector<std::string> tail = {"Показать окно", "Проверить обновления", "-", "Выйти и отключить"};
    // Takes the head by value and appends the four closing rows to that copy, so each case lists
    // only the rows that depend on its status and offer.
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        Status status;
        UpdateOffer update;
        std::vector<std::string> rows;
    };
    // Primary switches the heading between connected and bypassing, and an index outside the list
    // shows a dash instead of a name. An update row appears only when the offer is available;
    // required then changes its wording. Titles keep a single ampersand here, since menuLabel is a
    // separate step.
    const Case cases[] = {
        {"off", Status({"Один"}, true), {}, with({"~Отключено", "-", "Подключить"})},
        {"connected", running(0, true, 35), {}, with({"~Подключено: Один", "-", "Отключить"})},
        {"stalled", running(1, false, 35), {}, with({"~Трафик идёт мимо: Два & три", "-", "Отключить"})},
        {"active -1", running(-1, true, 35), {}, with({"~Подключено: —", "-", "Отключить"})},
        {"active past the list", running(2, false, 35), {}, with({"~Трафик идёт мимо: —", "-", "Отключить"})},
        {"available", Status({}, true), {false, true},
         with({"~Отключено", "Доступно обновление — установить", "-", "Подключить"})},
        {"required", Status({}, true), {true, true},
         with({"~Отключено", "Требуется обновление — обновить", "-", "Подключить"})},
        {"required, not available", Status({}, true), {true, false}, with({"~Отключено", "-", "Подключить"})},
        {"channel items", picking, {},
         with({"~Подключено: Два & три", "-", "[ ]0 Один", "[x]1 Два & три", "-", "Отключить"})},
        {"selection, no channels", pickingEmpty, {}, with({"~Отключено", "-", "-", "Подключить"})},
        {"selection false", notAllowed, {}, with({"~Подключено: Один", "-", "Отключить"})},
    };
    for (const auto& c : cases) EXPECT_EQ(shortRows(statusMenu(c.status, c.update)), c.rows) << c.name;
}

TEST(StatusMenu, ChannelsAreCheckedOnlyWhileRunning) {
    Status s({"Один", "Два"}, true);
    s.allow_server_selection = true;
    // Points at a real channel, "Два", which would be checked if the status were running. With
    // running left unset, no row may carry a check.
    s.active = 1;
    for (const auto& r : statusMenu(s, {})) EXPECT_FALSE(r.checked) << r.title;
}

TEST(StatusMenu, ActionsAndTheQuitKey) {
    Status s = running(0, true, 35);
    s.allow_server_selection = true;
    std::vector<std::pair<std::string, MenuAction>> got;
    bool quitKey = false;
    // Both offer flags are set so that the update row is present. It shares its action with the
    // permanent "Проверить обновления" row, and the heading has the action none.
    for (const auto& r : statusMenu(s, {true, true})) {
        if (r.separator) continue;
        got.emplace_back(r.title, r.action);
        // Stays false if no row carries the quit key; otherwise it records whether the last row
        // that does is the quit row.
        if (r.quitKey) quitKey = r.title == "Выйти и отключить";
    }
    std::vector<std::pair<std::string, MenuAction>> want = {
        {"Подключено: Один", MenuAction::none},   {"Требуется обновление — обновить", MenuAction::updates},
        {"Один", MenuAction::pick},              {"Два & три", MenuAction::pick},
        {"Отключить", MenuAction::off},           {"Показать окно", MenuAction::show},
        {"Проверить обновления", MenuAction::updates}, {"Выйти и отключить", MenuAction::quit}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(quitKey);
}

TEST(StatusMenu, MenuLabelDoublesAmpersands) {
    // Qt menus read a single ampersand as a shortcut marker and a double one as a literal
    // character. Each ampersand is doubled on its own, so "&&" becomes four and is not taken as
    // already escaped.
    const std::pair<const char*, const char*> cases[] = {
        {"A & B", "A && B"}, {"&&", "&&&&"}, {"без знака", "без знака"}, {"", ""}, {"&x&", "&&x&&"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(menuLabel(in), want) << in;
}

}  // namespace
}  // namespace velor::app
