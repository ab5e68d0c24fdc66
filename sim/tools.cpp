/*
 * Looks up a simulated tool and carries out one run of it. runSimTool loads the state under the
 * root, then answers either from an override stored there or by calling the tool's entry function
 * with a ToolContext. Both ways meet again to flush the output, append the call to the log and
 * return the status; if the state cannot be loaded, the run ends before that, unlogged. The
 * remaining functions read files under /proc and work out the root from an installed path.
 */
#include "sim/tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "sim/netinfo.h"

namespace velor::sim {

const std::vector<ToolEntry>& tools() {
    // Built once and kept for the life of the program, so the pointers findTool returns stay
    // valid.
    static const std::vector<ToolEntry> table = {
        {"/usr/bin/sw_vers", swVersMain},
        {"/usr/sbin/scutil", scutilMain},
        {"/sbin/pfctl", pfctlMain},
        {"/usr/sbin/netstat", netstatMain},
        {"/sbin/route", routeMain},
        {"/sbin/ifconfig", ifconfigMain},
        {"/usr/sbin/ipconfig", ipconfigMain},
        {"/usr/sbin/networksetup", networksetupMain},
        {"/bin/ps", psMain},
        {"/bin/launchctl", launchctlMain},
        {"/usr/bin/osascript", osascriptMain},
        {"/usr/bin/codesign", codesignMain},
        {"/usr/sbin/chown", chownMain},
        {"/usr/bin/shasum", shasumMain},
        {"/usr/sbin/ioreg", ioregMain},
        {"/usr/bin/stat", statMain},
        {"/usr/bin/open", openMain},
        {"/usr/bin/pgrep", pgrepMain},
        {"/usr/bin/sudo", sudoMain},
    };
    return table;
}

std::string_view ToolEntry::name() const {
    std::string_view p(path);
    return p.substr(p.rfind('/') + 1);
}

const ToolEntry* findTool(std::string_view pathOrName) {
    for (const auto& t : tools())
        if (pathOrName == t.path || pathOrName == t.name()) return &t;
    return nullptr;
}

const std::string& ToolContext::readInput() {
    // The optional tells input not yet read from input that was empty. A later call returns the
    // kept text, as the stream is by then at its end.
    if (!input) input = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return *input;
}

int runSimTool(const ToolEntry& tool, const std::string& root, const std::vector<std::string>& args,
               std::istream& in, std::ostream& out, std::ostream& err) {
    auto state = loadState(root);
    if (!state) {
        err << tool.name() << ": " << state.error().what() << "\n";
        return 1;
    }
    ToolCall call{tool.path, args, std::nullopt, 0, ::getuid()};
    std::optional<ToolOverride> answer;
    if (const ToolOverride* o = state->toolOverride(tool.path, args)) {
        // Times 0 means the answer has no use limit, so the loaded state is enough and no lock is
        // taken.
        if (o->Times == 0) {
            answer = *o;
        } else {
            // A counted answer is taken under the writer lock, so two runs never
            // both take its last use.
            (void)modifyState(root, [&](State& s) -> Status {
                // Looked up again because another run may have used up the answer since the state
                // was loaded. If none is left, answer stays empty and the tool itself runs.
                const ToolOverride* cur = s.toolOverride(tool.path, args);
                if (!cur) return {};
                answer = *cur;
                if (cur->Times > 0) {
                    // The pointer's offset in the vector gives the iterator to change. A count of
                    // 2 becomes 1 and stays; 1 becomes 0 and must be erased, since a stored 0
                    // would mean no limit.
                    auto it = s.ToolOverrides.begin() + (cur - s.ToolOverrides.data());
                    if (--it->Times == 0) s.ToolOverrides.erase(it);
                }
                return {};
            });
        }
    }
    if (answer) {
        out << answer->Out;
        err << answer->Err;
        call.Status = answer->Status;
    } else {
        // The state is moved into the context, so neither it nor the pointer o may be used from
        // here on.
        ToolContext ctx{root, tool.path, args, std::move(*state), in, out, err, std::nullopt};
        call.Status = tool.main(ctx);
        call.Input = std::move(ctx.input);
    }
    out.flush();
    err.flush();
    // The log is for tests to read back; a tool run by a user who may not
    // write it still answers.
    (void)appendCall(root, call);
    return call.Status;
}

std::string readProcFile(const std::string& path) {
    std::string all;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return all;
    char buf[4096];
    // Tested before each read, so the text can pass 1 MiB by less than one buffer.
    while (all.size() < (1u << 20)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return all;
}

std::string rootOfInstalled(const std::string& executedPath, std::string_view fixedPath) {
    // Also keeps the size subtraction below from wrapping around.
    if (executedPath.size() <= fixedPath.size()) return {};
    if (executedPath.compare(executedPath.size() - fixedPath.size(), fixedPath.size(), fixedPath) != 0) return {};
    return executedPath.substr(0, executedPath.size() - fixedPath.size());
}

}  // namespace velor::sim
