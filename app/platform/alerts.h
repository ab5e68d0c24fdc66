// The alert port: modal alerts the application shows. On this machine a
// QMessageBox stands behind it (app/views/message_box.h); tests put a fake
// in its place and answer as the user would.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace velor::app {

struct Alert {
    std::string message;               // the alert's main text
    std::string informative;           // the smaller text below it; may be empty
    std::vector<std::string> buttons;  // in order, the first is the default; empty: the one standard button
    int destructive = -1;              // the index in `buttons` of the one that destroys something; -1: none
};

// A button titled this is the alert's escape button.
inline constexpr const char* kCancelButton = "Отмена";
// The one button of an alert that names none, in Cyrillic letters.
inline constexpr const char* kOkButton = "ОК";

class AlertPort {
public:
    virtual ~AlertPort() = default;
    // Shows the alert and waits until the user dismisses it; the index of the
    // button pressed in `buttons` (0 for the standard button). All texts are
    // shown as plain text, never as markup. Main thread only.
    virtual int runModal(const Alert& alert) = 0;

    // An alert that is open without waiting; destroying it closes it too.
    class Open {
    public:
        virtual ~Open() = default;
        // Closes the alert without an answer.
        virtual void close() = 0;
    };
    // Shows the alert modal to window only, and returns at once. answered
    // runs once on the main thread with the index of the button pressed (as
    // runModal gives it, closing by hand counting as the escape button),
    // unless the alert was closed by close() first. Main thread only.
    virtual std::unique_ptr<Open> open(const Alert& alert, QWidget* window, std::function<void(int)> answered) = 0;
};

}  // namespace velor::app
