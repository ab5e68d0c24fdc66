// ioreg: only the platform expert's registry entry as a property list
// (-rd1 -c IOPlatformExpertDevice -a), holding the simulated hardware UUID.
#include <ostream>

#include "sim/tools.h"

namespace velor::sim {

int ioregMain(ToolContext& ctx) {
    const std::vector<std::string> expected = {"-rd1", "-c", "IOPlatformExpertDevice", "-a"};
    if (ctx.args != expected) {
        ctx.err << "usage: ioreg -rd1 -c IOPlatformExpertDevice -a\n";
        return 1;
    }
    ctx.out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<array>\n\t<dict>\n"
               "\t\t<key>IOClass</key>\n\t\t<string>IOPlatformExpertDevice</string>\n"
               "\t\t<key>IOPlatformSerialNumber</key>\n\t\t<string>C02SIM0000</string>\n"
               "\t\t<key>IOPlatformUUID</key>\n\t\t<string>"
            << ctx.state.HardwareUUID
            << "</string>\n"
               "\t\t<key>model</key>\n\t\t<data>TWFjMTQsMgA=</data>\n"
               "\t</dict>\n</array>\n</plist>\n";
    return 0;
}

}  // namespace velor::sim
