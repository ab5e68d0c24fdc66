// shasum -a 256 [file ...]: "<hex>  <name>" a line; standard input as "-".
#include <ostream>

#include "common/sha256.h"
#include "sim/tools.h"

namespace velor::sim {

int shasumMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (a.size() < 2 || a[0] != "-a" || a[1] != "256") {
        ctx.err << "shasum: only -a 256 is simulated\n";
        return 64;
    }
    std::vector<std::string> files(a.begin() + 2, a.end());
    if (files.empty()) {
        // Reading through the context rather than from ctx.in keeps the text for the call log.
        ctx.out << sha256Hex(ctx.readInput()) << "  -\n";
        return 0;
    }
    int status = 0;
    for (const auto& f : files) {
        // The name is used as given, without putting the simulated root before it.
        auto sum = fileSHA256Hex(f);
        if (!sum) {
            // A file that fails does not stop the others; it only makes the final status 1.
            ctx.err << "shasum: " << sum.error().what() << "\n";
            status = 1;
            continue;
        }
        ctx.out << *sum << "  " << f << "\n";
    }
    return status;
}

}  // namespace velor::sim
