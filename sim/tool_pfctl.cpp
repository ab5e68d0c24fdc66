// pfctl: the main ruleset, anchors with their rules, skipped interfaces, enable
// references with their tokens, and the state table's flushes, all in the
// model's PacketFilter. Messages that pfctl writes to standard error go there.
#include <unistd.h>

#include <ostream>

#include "sim/tools.h"

namespace velor::sim {
namespace {

// Blank-only input gives an empty string. checkRules relies on that to pass over blank lines, and
// pfctlMain to recognise an anchor loaded with nothing.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// A light parse: every rule begins with a keyword the filter knows, braces pair up.
Status checkRules(const std::string& rules) {
    static const char* const keywords[] = {"pass", "block", "match", "anchor", "scrub", "nat", "rdr", "table", "set", "antispoof"};
    size_t lineNo = 0, start = 0;
    // start may equal the size, after a final newline or for empty input; that last empty line is
    // passed over and the break below ends the loop.
    while (start <= rules.size()) {
        size_t end = rules.find('\n', start);
        std::string line = trim(rules.substr(start, end == std::string::npos ? std::string::npos : end - start));
        ++lineNo;
        if (!line.empty() && line[0] != '#') {
            bool known = false;
            for (const char* k : keywords) {
                std::string kw(k);
                // The keyword must be a whole word, ended by a space or the end of the line: "pass
                // in all" is accepted, "passive" is not.
                if (line.compare(0, kw.size(), kw) == 0 && (line.size() == kw.size() || line[kw.size()] == ' ')) known = true;
            }
            // Depth starts again on each line, so a brace list has to close on the line that opens
            // it.
            int depth = 0;
            for (char c : line) {
                if (c == '{') ++depth;
                if (c == '}') --depth;
            }
            if (!known || depth != 0) return fail("stdin:" + std::to_string(lineNo) + ": syntax error");
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// The edit works on the State that modifyState hands over, not on ctx.state, so a caller that
// needs a result, such as a new token, captures it inside its lambda.
Status change(ToolContext& ctx, const std::function<Status(PacketFilter&)>& edit) {
    return modifyState(ctx.root, [&](State& s) { return edit(s.PF); });
}

int failed(ToolContext& ctx, const std::string& message, int status = 1) {
    ctx.err << "pfctl: " << message << "\n";
    return status;
}

}  // namespace

int pfctlMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    const PacketFilter& pf = ctx.state.PF;
    // Sizes are compared first, which keeps the index in range and makes the match exact: extra
    // arguments never pass.
    auto is = [&](std::initializer_list<const char*> want) {
        if (a.size() != want.size()) return false;
        size_t i = 0;
        for (const char* w : want)
            if (a[i++] != w) return false;
        return true;
    };

    if (is({"-sr"}) || is({"-s", "rules"})) {
        ctx.out << pf.MainRules;
        if (!pf.MainRules.empty() && pf.MainRules.back() != '\n') ctx.out << "\n";
        return 0;
    }
    if (a.size() == 4 && a[0] == "-a" && a[2] == "-s" && a[3] == "Anchors") {
        // The slash keeps lookalike names out. For "a", the anchor "a/b" is listed, while "ab/c",
        // "a/b/c" and "a" itself are not.
        const std::string prefix = a[1] + "/";
        for (const auto& [name, rules] : pf.Anchors) {
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            if (name.find('/', prefix.size()) != std::string::npos) continue;  // only direct children
            ctx.out << "  " << name << "\n";
        }
        return 0;
    }
    if (is({"-s", "Interfaces", "-v"}) || is({"-s", "Interfaces"})) {
        // lo0 comes first whether or not the model holds it, and the loop leaves it out so that it
        // appears once.
        std::vector<std::string> names{"lo0"};
        for (const auto& i : ctx.state.Interfaces)
            if (i.Name != "lo0") names.push_back(i.Name);
        for (const auto& n : names) {
            bool skip = false;
            for (const auto& s : pf.SkipInterfaces) skip = skip || s == n;
            ctx.out << n << (skip ? " (skip)" : "") << "\n";
        }
        return 0;
    }
    if (a.size() == 4 && a[0] == "-a" && a[2] == "-s" && (a[3] == "rules" || a[3] == "r")) {
        auto it = pf.Anchors.find(a[1]);
        // An unknown anchor prints nothing and still succeeds, the same as one without rules.
        if (it != pf.Anchors.end()) ctx.out << it->second;
        return 0;
    }
    bool parseOnly = !a.empty() && a[0] == "-n";
    // A leading -n moves the other arguments by one, so the load form has five arguments with it
    // and four without.
    size_t at = parseOnly ? 1 : 0;
    if (a.size() == at + 4 && a[at] == "-a" && a[at + 2] == "-f" && a[at + 3] == "-") {
        const std::string anchor = a[at + 1];
        const std::string& rules = ctx.readInput();
        // Rules are checked before the state is touched, so a syntax error leaves the anchor's
        // earlier rules in place. With -n the work ends after this check.
        if (auto st = checkRules(rules); !st) return failed(ctx, st.error().what());
        if (parseOnly) return 0;
        auto st = change(ctx, [&](PacketFilter& p) -> Status {
            // An anchor loaded with nothing holds no rules and is no longer listed.
            if (trim(rules).empty()) p.Anchors.erase(anchor);
            else p.Anchors[anchor] = rules;
            return {};
        });
        return st ? 0 : failed(ctx, st.error().what());
    }
    if (is({"-E"})) {
        std::string token;
        bool was = false;
        auto st = change(ctx, [&](PacketFilter& p) -> Status {
            // The counter moves on with each -E, even when the filter is already enabled: from 7
            // the caller gets token "7" and the next one "8".
            token = std::to_string(p.NextToken++);
            was = p.Enabled;
            p.Enabled = true;
            // The reference is recorded under the parent, the process that ran this command, since
            // this one exits straight after.
            p.References.push_back({token, static_cast<int>(::getppid())});
            return {};
        });
        if (!st) return failed(ctx, st.error().what());
        ctx.err << (was ? "pf already enabled\n" : "pf enabled\n");
        ctx.err << "Token : " << token << "\n";
        return 0;
    }
    if (a.size() == 2 && a[0] == "-X") {
        bool found = false, disabled = false;
        auto st = change(ctx, [&](PacketFilter& p) -> Status {
            for (auto it = p.References.begin(); it != p.References.end(); ++it) {
                if (it->Token != a[1]) continue;
                // erase invalidates the iterator, so the loop has to stop here.
                p.References.erase(it);
                found = true;
                break;
            }
            // Only the release of the last reference disables the filter: after two -E calls, the
            // first -X leaves it enabled. An unknown token never disables it, even when no
            // references exist.
            if (found && p.References.empty() && p.Enabled) {
                p.Enabled = false;
                disabled = true;
            }
            return {};
        });
        if (!st) return failed(ctx, st.error().what());
        if (!found) return failed(ctx, "DIOCSTOPREF: Invalid argument");
        if (disabled) ctx.err << "pf disabled\n";
        return 0;
    }
    if (is({"-F", "states"})) {
        auto st = change(ctx, [](PacketFilter& p) -> Status {
            // No states are modelled; the flush is only counted, and the message reports 0.
            ++p.StateFlushes;
            return {};
        });
        if (!st) return failed(ctx, st.error().what());
        ctx.err << "0 states cleared\n";
        return 0;
    }
    if (is({"-s", "References"})) {
        for (const auto& r : pf.References) ctx.out << "TOKEN = " << r.Token << " PID = " << r.Pid << "\n";
        return 0;
    }
    return failed(ctx, "usage: this call is not simulated", 64);
}

}  // namespace velor::sim
