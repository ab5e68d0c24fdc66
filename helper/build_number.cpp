/*
 * Parses a decimal build number digit by digit; the tests of length and first digit come first and
 * keep the sum at 9999 or below.
 */
#include "helper/build_number.h"

namespace velor {

Result<int64_t> validUpdateBuild(std::string_view text) {
    auto refuse = [] { return fail("неподдерживаемый номер версии приложения"); };
    if (text.empty() || text.size() > 4 || text[0] == '0') return refuse();
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return refuse();
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace velor
