// The panel port: the save panel and the folder picker the application shows.
// On this machine a non-native QFileDialog stands behind it
// (app/views/file_dialogs.h); tests put a fake in its place and choose as the
// user would.
#pragma once

#include <optional>
#include <string>

namespace velor::app {

struct SavePanel {
    std::string title;     // the panel's title
    std::string name;      // the file name the panel proposes
    std::string fileType;  // the one allowed type, as a file name suffix without the dot ("zip")
    std::string folder;    // where the panel starts; empty: the panel's own default
};

class PanelPort {
public:
    virtual ~PanelPort() = default;
    // Brings the application forward and runs the panel modally; the chosen
    // file's path, or nothing when the user cancels. Main thread only.
    virtual std::optional<std::string> save(const SavePanel& panel) = 0;
    // A folder picker for one folder; its path, or nothing when cancelled.
    virtual std::optional<std::string> chooseFolder(const std::string& title) = 0;
};

}  // namespace velor::app
