// osascript -e 'tell application id "…" to quit' ends what open started for
// that application (sim/tool_session.cpp).
// osascript -e 'do shell script "…" with administrator privileges': the
// simulated prompt answers as State::Prompt says. A cancel reports the user
// cancel (-128), a failure its text; an approved command runs as root through
// the prompt broker (sim/prompt.h) and its output comes back as osascript
// gives it: standard output on success, else an execution error with the
// command's error output and exit status.
#include <ostream>

#include "common/text.h"
#include "sim/prompt.h"
#include "sim/tools.h"

namespace velor::sim {

namespace {

constexpr const char* kPrefix = "do shell script ";
constexpr const char* kAdmin = "with administrator privileges";

// The string literal at the start of s, unescaped; end is set just past its
// closing quote. AppleScript's syntax error text when it is not one.
Result<std::string> literal(const std::string& s, size_t& end) {
    if (s.empty() || s.front() != '"') return fail("Expected string");
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            end = i + 1;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == s.size()) break;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return fail("Expected \"\"\" but found unknown token");
        }
    }
    return fail("Expected \"\"\" but found end of script");
}

int executionError(ToolContext& ctx, const std::string& script, const std::string& text) {
    ctx.err << "0:" << script.size() << ": execution error: " << text << "\n";
    return 1;
}

}  // namespace

int osascriptMain(ToolContext& ctx) {
    std::string script;
    for (size_t i = 0; i < ctx.args.size(); ++i) {
        if (ctx.args[i] != "-e" || i + 1 == ctx.args.size()) {
            ctx.err << "osascript: only -e scripts are simulated\n";
            return 64;
        }
        if (!script.empty()) script += "\n";
        script += ctx.args[++i];
    }
    std::string body = trimSpace(script);
    // tell application id "<id>" to quit
    constexpr std::string_view kTell = "tell application id ";
    if (startsWith(body, kTell)) {
        size_t idEnd = 0;
        auto id = literal(body.substr(kTell.size()), idEnd);
        if (id && trimSpace(body.substr(kTell.size() + idEnd)) == "to quit") return quitApplication(ctx, *id);
    }
    size_t end = 0;
    Result<std::string> command = startsWith(body, kPrefix) ? literal(body.substr(std::string(kPrefix).size()), end)
                                                            : Result<std::string>(fail("this script is not simulated"));
    if (!command) {
        ctx.err << "0:" << script.size() << ": syntax error: " << command.error().what() << " (-2741)\n";
        return 1;
    }
    if (trimSpace(body.substr(std::string(kPrefix).size() + end)) != kAdmin) {
        ctx.err << "osascript: only do shell script with administrator privileges is simulated\n";
        return 64;
    }
    const AdminPrompt& prompt = ctx.state.Prompt;
    if (prompt.Answer == "fail") return executionError(ctx, script, prompt.FailText + " (-60007)");
    if (prompt.Answer != "approve") return executionError(ctx, script, "User canceled. (-128)");
    PromptRun run = askPromptBroker(ctx.root, *command);
    if (!run.error.empty()) return executionError(ctx, script, run.error);
    if (run.status != 0) {
        std::string text = trimSpace(run.err);
        if (text.empty()) text = "The command exited with a non-zero status.";
        return executionError(ctx, script, text + " (" + std::to_string(run.status) + ")");
    }
    std::string out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty()) ctx.out << out << "\n";
    return 0;
}

}  // namespace velor::sim
