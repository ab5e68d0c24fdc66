#include "app/platform/desktop.h"

#include "common/proclog.h"

namespace velor::app {

void StderrSystemLog::line(const std::string& text) {
    // Plain text on one line: a newline or escape sequence in an error's
    // description must not forge further lines or colour the terminal.
    std::string clean;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            clean += "\\x";
            clean += hex[c >> 4];
            clean += hex[c & 15];
        } else {
            clean += static_cast<char>(c);
        }
    }
    logLine(clean);
}

}  // namespace velor::app
