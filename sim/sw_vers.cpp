// sw_vers: the system's product name, version and build.
#include <ostream>

#include "sim/tools.h"

namespace velor::sim {

// Answers from the state's OS record and changes nothing: no argument prints all three labelled
// lines, one known flag prints just that bare value, and anything else gets the usage line on the
// error stream and status 1.
int swVersMain(ToolContext& ctx) {
    const OSVersion& os = ctx.state.OS;
    if (ctx.args.empty()) {
        ctx.out << "ProductName:\t\t" << os.ProductName << "\n"
                << "ProductVersion:\t\t" << os.ProductVersion << "\n"
                << "BuildVersion:\t\t" << os.BuildVersion << "\n";
        return 0;
    }
    const struct {
        const char* flag;
        const std::string& value;
    } fields[] = {
        {"-productName", os.ProductName},
        {"-productVersion", os.ProductVersion},
        {"-buildVersion", os.BuildVersion},
    };
    // Two or more arguments skip the lookup, so even two known flags together end in the usage
    // error.
    if (ctx.args.size() == 1) {
        for (const auto& f : fields) {
            if (ctx.args[0] != f.flag) continue;
            ctx.out << f.value << "\n";
            return 0;
        }
    }
    ctx.err << "usage: sw_vers [-productName|-productVersion|-buildVersion]\n";
    return 1;
}

}  // namespace velor::sim
