// The HTTP client's response reader, fed whatever a server (a provider reply
// through a node, the engine's traffic stream) may send, in slices of every size.
#include <algorithm>

#include "fuzz/target.h"
#include "helper/net/http.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(http_response) {
    if (input.empty()) return;
    // The first byte sets how the bytes arrive: 1 to 256 at a time.
    const size_t slice = static_cast<unsigned char>(input[0]) + 1u;
    std::string_view rest = input.substr(1);
    httpResponseReader rd([&](char* buf, size_t n) -> Result<size_t> {
        size_t take = std::min({n, slice, rest.size()});
        std::copy_n(rest.data(), take, buf);
        rest.remove_prefix(take);
        return take;
    });
    if (!rd.readHeader()) return;
    fuzz::check(rd.status() >= 0 && rd.status() <= 999, "a status has three digits");
    size_t total = 0;
    char buf[97];
    for (int reads = 0; reads < 100000; ++reads) {
        auto got = rd.readBody(buf, sizeof buf);
        if (!got || *got == 0) break;
        fuzz::check(*got <= sizeof buf, "a read fills at most its buffer");
        total += *got;
        fuzz::check(total <= input.size(), "the body is never longer than what arrived");
    }
}

}  // namespace
}  // namespace velor
