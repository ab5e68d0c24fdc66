// Small services of the Mac's desktop the application model uses, behind
// ports: showing a file in the file manager, a line in the system log, and
// the computer's name. The log line goes to standard error, which the system
// keeps; the stand-ins of the others are in standin/desktop.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace velor::app {

class RevealPort {
public:
    virtual ~RevealPort() = default;
    // Opens a file-manager window with the file at path selected.
    virtual void reveal(const std::string& path) = 0;
};

class SystemLogPort {
public:
    virtual ~SystemLogPort() = default;
    // One line of plain text for the system log.
    virtual void line(const std::string& text) = 0;
};

class HostNamePort {
public:
    virtual ~HostNamePort() = default;
    // The computer's name as the user sees it; "Mac" when the system gives none.
    virtual std::string name() = 0;
};

// The line, with its control characters escaped, on standard error.
class StderrSystemLog : public SystemLogPort {
public:
    void line(const std::string& text) override;
};

// The system's file manager and computer name (on this machine, the
// stand-in's), the user's Downloads folder when there is one and the user's
// home folder (else empty).
std::shared_ptr<RevealPort> systemReveal();
std::shared_ptr<HostNamePort> systemHostName();
std::string downloadsFolder();
std::string homeFolder();

}  // namespace velor::app
