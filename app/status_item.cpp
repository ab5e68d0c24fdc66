/*
 * Rebuilds a QMenu from presenter rows. Clearing first lets the same menu be filled repeatedly,
 * since the actions it owns go away with their connections.
 */
#include "app/status_item.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include "app/views/menu_style.h"

namespace velor::app {

void fillStatusMenu(QMenu& menu, const std::vector<MenuRow>& rows, const std::function<void(const MenuRow&)>& act) {
    menu.clear();
    useMenuMarks(menu);
    for (const MenuRow& row : rows) {
        if (row.separator) {
            menu.addSeparator();
            continue;
        }
        QAction* a = menu.addAction(QString::fromStdString(menuLabel(row.title)));
        a->setEnabled(row.enabled);
        a->setCheckable(row.checkable);
        a->setChecked(row.checked);
        a->setData(QVariant::fromValue<qlonglong>(row.tag));
        if (row.quitKey) a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        // The closure copies act and row because a click comes after the caller's vector may be
        // gone. Rows without an action stay unconnected.
        if (row.action != MenuAction::none) QObject::connect(a, &QAction::triggered, &menu, [act, row] { act(row); });
    }
}

}  // namespace velor::app
