// The shared bounded JSON reader.
#include "common/json_reader.h"
#include "fuzz/target.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(json_reader) {
    const bool within = jsonDepthWithin(input);
    JSONDepthScanner cut;
    bool stillWithin = true;
    // Only the last verdict is kept, so a scanner past its limit must stay so: 12 bytes arrive as
    // 5, 5 and 2.
    for (size_t at = 0; at < input.size(); at += 5) stillWithin = cut.feed(input.substr(at, 5));
    fuzz::check(stillWithin == within, "the same depth verdict in pieces");
    auto plain = readJSON(input);
    auto ordered = readOrderedJSON(input);
    fuzz::check(plain.has_value() == ordered.has_value(), "both readers agree");
    // One way only: text within the depth limit may still not be JSON.
    fuzz::check(!plain || within, "nothing too deep is read");
    if (plain) {
        auto again = readJSON(plain->dump());
        fuzz::check(again.has_value() && *again == *plain, "a document survives its text");
    }
}

}  // namespace
}  // namespace velor
