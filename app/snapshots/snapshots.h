// The snapshot tool's states: each a name and a function that renders one
// picture, headless (QWidget::grab on the offscreen platform), from the real
// views over a fixed source. Windows of other issues add their states to the
// table in states.cpp; a main-window state is one line:
//
//     mainState("power-busy", [](MainScene& s) { s.in.busy = true; }),
#pragma once

#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/views/main_view_model.h"
#include "common/result.h"

namespace velor::app {

class FixedSource;
class MainView;

struct Snapshot {
    std::string name;  // the file's name without ".png"
    std::function<QImage()> render;
};

// One main window over a fixed source. A state's setup edits `in` and asks
// for gestures; render() shows the view with those inputs, makes the gestures
// in order, lets the animations settle and grabs the window together with
// any popup it opened.
class MainScene {
public:
    MainScene();
    ~MainScene();

    // The starting inputs: a signed-in Mac with its system service and three
    // channels to pick from, stopped.
    MainInputs in;

    void clickRow(int index);
    void hoverRow(int index);
    void hoverPower();
    void openWarning();
    // The settings menu, and with logs its log submenu too.
    void openSettings(bool logs = false);

    QImage render();

private:
    std::vector<std::function<void()>> gestures_;
    bool animated_ = false;
    std::unique_ptr<FixedSource> source_;
    std::unique_ptr<MainView> view_;
};

Snapshot mainState(std::string name, std::function<void(MainScene&)> setup);

// Every state, in the order they are written.
const std::vector<Snapshot>& allSnapshots();

// Renders the named states (all when none is named) into dir, which is made
// when missing; the paths written, in the order of the table.
Result<std::vector<std::string>> writeSnapshots(const std::string& dir, const std::vector<std::string>& names);

}  // namespace velor::app
