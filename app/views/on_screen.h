// Keeps the application's own windows inside the available area of their
// screen (the screen without its panels and docks). A window is moved, never
// resized, and by no more than that takes; when it is larger than the area
// its top-left corner stays inside. Only a window that is shown or grows is
// moved: one the user has dragged partly off stays there until then.
#pragma once

class QWidget;

namespace velor::app {

// From now on, every time window is shown or grows.
void keepOnScreen(QWidget* window);

}  // namespace velor::app
