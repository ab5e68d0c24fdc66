// The command socket's messages: framing as bytes arrive, then decoding.
#include "fuzz/target.h"
#include "helper/command.h"

namespace velor {
namespace {

using Step = JSONObjectScanner::Step;

VELOR_FUZZ_TARGET(command) {
    JSONObjectScanner whole;
    const Step step = whole.feed(input);
    // However the bytes are cut into reads, the scanner decides the same.
    for (size_t piece : {size_t(1), size_t(3), size_t(64)}) {
        JSONObjectScanner cut;
        Step last = Step::more;
        for (size_t at = 0; at < input.size(); at += piece) last = cut.feed(input.substr(at, piece));
        fuzz::check(last == step, "the same framing in pieces");
        fuzz::check(step != Step::done || cut.end() == whole.end(), "the same end in pieces");
    }
    fuzz::check(step != Step::done || (whole.end() > 0 && whole.end() <= input.size()), "the end lies in the input");

    std::string_view framed = step == Step::done ? input.substr(0, whole.end()) : input;
    if (auto c = decodeCommand(framed)) {
        // What a client writes of a command decodes to the same command.
        std::string wire = encodeCommand(*c);
        auto again = decodeCommand(wire);
        fuzz::check(again.has_value(), "an encoded command decodes");
        fuzz::check(encodeCommand(*again) == wire, "a command survives its wire form");
    }
    if (auto r = decodeReply(framed)) {
        std::string wire = encodeReply(*r);
        auto again = decodeReply(wire);
        fuzz::check(again.has_value(), "an encoded reply decodes");
        fuzz::check(encodeReply(*again) == wire, "a reply survives its wire form");
    }
}

}  // namespace
}  // namespace velor
