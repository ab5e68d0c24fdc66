// The status menu as a QMenu: the presenter's rows as actions (texts with
// "&" doubled, checks, tags, the quit key), each calling act with its row.
#pragma once

#include <functional>
#include <vector>

#include "app/status_menu.h"

class QMenu;

namespace velor::app {

void fillStatusMenu(QMenu& menu, const std::vector<MenuRow>& rows, const std::function<void(const MenuRow&)>& act);

}  // namespace velor::app
