/*
 * Walks the application's live widgets and turns them into JSON, then saves that JSON to a file.
 * describeScreen goes through the visible top-level widgets, window() lists the descendants of one
 * of them as a flat array, and describe() adds the fields that depend on the widget's class. No
 * state is kept between calls, so an account holds for the moment it was taken. Places are in
 * global screen coordinates throughout.
 */
#include "app/screen_texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSaveFile>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/views/channel_row.h"
#include "app/views/metric.h"
#include "app/views/power_button.h"

namespace velor::app {
namespace {

// Bounds: a window with more is not one a driver reads.
constexpr int kMaxWidgets = 2000;
constexpr int kMaxWindows = 32;

std::string s(const QString& q) { return q.toStdString(); }

// Four bare numbers become a JSON array, so a reader gets [x, y, width, height] by position and
// not by key.
nlohmann::ordered_json rect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

QRect onScreen(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// What a widget shows as text, and its states beyond enabled.
void describe(const QWidget* w, nlohmann::ordered_json& out) {
    // The first branch that matches wins, so a class that also derives from a later one reports
    // only the earlier one's fields.
    if (auto* p = qobject_cast<const PowerButton*>(w)) {
        const PowerFlags& f = p->flags();
        out["on"] = f.on;
        out["verified"] = f.verified;
        out["stalled"] = f.stalled;
        out["busy"] = f.busy;
    } else if (auto* m = qobject_cast<const Metric*>(w)) {
        out["title"] = s(m->shownTitle());
        out["text"] = s(m->shownValue());
    } else if (auto* r = qobject_cast<const ChannelRow*>(w)) {
        out["text"] = r->look().name;
        out["active"] = r->look().active;
        out["live"] = r->look().live;
    } else if (auto* l = qobject_cast<const QLabel*>(w)) {
        out["text"] = s(l->text());
    } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
        // A hidden entry's characters stay hidden here too.
        out["text"] = e->echoMode() == QLineEdit::Normal ? s(e->text()) : std::string();
        out["placeholder"] = s(e->placeholderText());
        out["focus"] = e->hasFocus();
    } else if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
        out["text"] = s(b->text());
        // The key is left out for a button that cannot be checked, which keeps it apart from one
        // that is merely unchecked.
        if (b->isCheckable()) out["checked"] = b->isChecked();
    }
    if (!w->toolTip().isEmpty()) out["tip"] = s(w->toolTip());
    if (!w->accessibleName().isEmpty()) out["accessible"] = s(w->accessibleName());
}

nlohmann::ordered_json window(const QWidget* top) {
    nlohmann::ordered_json win = {{"title", s(top->windowTitle())},
                                  {"class", top->metaObject()->className()},
                                  {"name", s(top->objectName())},
                                  {"active", top->isActiveWindow()},
                                  {"rect", rect(onScreen(top))}};
    auto widgets = nlohmann::ordered_json::array();
    if (auto* menu = qobject_cast<const QMenu*>(top)) {
        for (const QAction* a : menu->actions()) {
            if (!a->isVisible()) continue;
            // The geometry is relative to the menu, so its corner is mapped to the screen below:
            // an action at (0, 24) in a menu at (300, 200) is reported at (300, 224).
            QRect g = menu->actionGeometry(const_cast<QAction*>(a));
            widgets.push_back({{"class", "QAction"},
                               {"name", s(a->objectName())},
                               {"text", a->isSeparator() ? std::string("---") : s(a->text())},
                               {"enabled", a->isEnabled()},
                               {"checked", a->isChecked()},
                               {"rect", rect(QRect(menu->mapToGlobal(g.topLeft()), g.size()))}});
        }
    }
    // findChildren() descends through all levels, so nested widgets appear side by side in one
    // array.
    for (const QWidget* w : top->findChildren<QWidget*>()) {
        // The bound counts entries already written: a menu's actions use it up too, skipped
        // widgets do not.
        if (widgets.size() >= static_cast<size_t>(kMaxWidgets)) break;
        // A child that is a window of its own, such as a dialog, is a top-level widget too and
        // gets its own entry there.
        if (!w->isVisible() || w->isWindow()) continue;
        nlohmann::ordered_json one = {{"class", w->metaObject()->className()},
                                      {"name", s(w->objectName())},
                                      {"enabled", w->isEnabled()},
                                      {"rect", rect(onScreen(w))}};
        describe(w, one);
        widgets.push_back(std::move(one));
    }
    win["widgets"] = std::move(widgets);
    return win;
}

}  // namespace

nlohmann::ordered_json describeScreen(const QSystemTrayIcon* item) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto windows = nlohmann::ordered_json::array();
    for (const QWidget* top : QApplication::topLevelWidgets()) {
        if (windows.size() >= static_cast<size_t>(kMaxWindows)) break;
        if (top->isVisible()) windows.push_back(window(top));
    }
    out["windows"] = std::move(windows);
    // The key is absent for a null or hidden item, so a reader has to test for it.
    if (item && item->isVisible()) out["statusItem"] = {{"rect", rect(item->geometry())}, {"tip", s(item->toolTip())}};
    return out;
}

bool writeScreen(const std::string& path, const nlohmann::ordered_json& screen) {
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly)) return false;
    const std::string text = screen.dump() + "\n";
    // Returning without commit() makes QSaveFile discard its temporary file, and the previous
    // account at path stays.
    if (f.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) return false;
    return f.commit();
}

}  // namespace velor::app
