/*
 * Runs one program in two roles, chosen by the last part of the path it was executed as. Under any
 * name but macsim it finds the tool of that name and runs it with the caller's arguments against a
 * simulated root; as macsim it takes off --root, settles on a root and hands the command to
 * rootCommand. Edits to the state go from stateCommand through editState, which checks the edited
 * JSON before it becomes the state. Wrong usage gives status 2, other failures of macsim's own
 * commands give 1, and a simulated tool's status is passed through.
 */
#include "sim/macsim.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "sim/connections.h"
#include "sim/install.h"
#include "sim/state.h"
#include "sim/tools.h"

namespace velor::sim {

using nlohmann::json;

namespace {

const char* kUsage =
    "usage: macsim [--root DIR] COMMAND\n"
    "  install-root DIR              lay out a simulated Mac in DIR\n"
    "  state get [POINTER]           print the state (or the value at a JSON pointer)\n"
    "  state set POINTER JSON        set the value at a JSON pointer (\"/-\" appends to a list)\n"
    "  state remove POINTER          remove the value at a JSON pointer\n"
    "  state replace                 replace the whole state with the JSON on standard input\n"
    "  state reset                   put the default state back\n"
    "  user add UID [NAME [HOME]]    add a user and create the home folder\n"
    "  console get | console set UID the console's owner\n"
    "  tool PATH [ARG...]            run a simulated tool by its path\n"
    "  vpn set ID STATE [PROVIDER NAME]  set a VPN connection service's state (Connected,\n"
    "                                Disconnected, ...), adding it with PROVIDER and NAME\n"
    "  vpn remove ID | vpn list      remove one, or list them as scutil --nc list does\n"
    "The root is --root, else the root macsim is installed in, else VELOR_SIM_ROOT.\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

int failed(const Error& e) {
    std::cerr << "macsim: " << e.what() << "\n";
    return 1;
}

// Empty when the link cannot be read, which install-root reports as an error.
std::string selfExe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

Result<uid_t> parseUid(const std::string& s) {
    // Digits only, because stoul would also take a sign or leading spaces. Ten digits are at most
    // 9999999999, which fits a 64-bit unsigned long, so stoul cannot throw.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        return fail("not a user id: " + s);
    unsigned long v = std::stoul(s);
    // 4294967295 is uid_t's -1, which calls such as chown read as "no change", so 4294967294 is
    // the largest id accepted.
    if (v >= 0xFFFFFFFFul) return fail("not a user id: " + s);
    return static_cast<uid_t>(v);
}

// Applies an edit to the state's JSON form and keeps it only when the result
// still has the model's shape and nothing of the edit was dropped on the way
// (an unknown key, a number where text belongs).
Status editState(const std::string& root, const std::function<Status(json&)>& edit) {
    // The edit works on a JSON copy, and s is assigned only after the checks have passed, so a
    // refused edit leaves s as it was.
    return modifyState(root, [&](State& s) -> Status {
        json j = toJSON(s);
        if (Status st = edit(j); !st) return st;
        auto parsed = fromJSON(j);
        if (!parsed) return parsed.error();
        json back = toJSON(*parsed);
        // A key /Foo that is in j but not in back gives a "remove" for /Foo, and a value that came
        // back different gives a "replace"; both refuse the edit.
        for (const auto& op : json::diff(j, back)) {
            // Defaults filled into a partial entry are fine; anything else was lost.
            if (op.value("op", "") != "add")
                return fail("the state has no place for " + op.value("path", std::string("?")));
        }
        s = std::move(*parsed);
        return {};
    });
}

int stateCommand(const std::string& root, const std::vector<std::string>& a) {
    if (a.empty()) return usage();
    const std::string& cmd = a[0];
    // Pointer syntax errors, such as a pointer without its leading slash, are thrown by the JSON
    // library and end in the catch below as status 1.
    try {
        if (cmd == "get" && a.size() <= 2) {
            auto s = loadState(root);
            if (!s) return failed(s.error());
            json j = toJSON(*s);
            if (a.size() == 2) {
                json::json_pointer ptr(a[1]);
                if (!j.contains(ptr)) return failed(Error("nothing at " + a[1]));
                j = j[ptr];
            }
            std::cout << (j.is_string() ? j.get<std::string>() : j.dump(2)) << "\n";
            return 0;
        }
        if (cmd == "set" && a.size() == 3) {
            json value = json::parse(a[2], nullptr, false);
            if (value.is_discarded()) return failed(Error("not JSON: " + a[2]));
            json::json_pointer ptr(a[1]);
            Status st = editState(root, [&](json& j) -> Status {
                // Only the parent must exist: j[ptr] adds a missing last key, while a mistyped
                // path further up is refused instead of being created.
                if (!j.contains(ptr.parent_pointer()))
                    return fail("nothing at " + ptr.parent_pointer().to_string());
                j[ptr] = value;
                return {};
            });
            return st ? 0 : failed(st.error());
        }
        if (cmd == "remove" && a.size() == 2) {
            json::json_pointer ptr(a[1]);
            if (ptr.empty()) return failed(Error("cannot remove the whole state"));
            Status st = editState(root, [&](json& j) -> Status {
                // Checked first so that the lookup below creates nothing and stoul gets an index
                // the array really has.
                if (!j.contains(ptr)) return fail("nothing at " + a[1]);
                json& parent = j[ptr.parent_pointer()];
                if (parent.is_array())
                    parent.erase(std::stoul(ptr.back()));
                else
                    parent.erase(ptr.back());
                return {};
            });
            return st ? 0 : failed(st.error());
        }
        if (cmd == "replace" && a.size() == 1) {
            std::string text(std::istreambuf_iterator<char>(std::cin), {});
            json j = json::parse(text, nullptr, false);
            if (j.is_discarded()) return failed(Error("standard input is not JSON"));
            Status st = editState(root, [&](json& cur) -> Status {
                cur = std::move(j);
                return {};
            });
            return st ? 0 : failed(st.error());
        }
        if (cmd == "reset" && a.size() == 1) {
            Status st = saveState(root, defaultState());
            return st ? 0 : failed(st.error());
        }
    } catch (const json::exception& e) {
        return failed(Error(e.what()));
    }
    // A known command with the wrong number of arguments falls through to here as well.
    return usage();
}

// Needs a non-empty list, since a[0] is read at once; macsimMain has dealt with the empty one.
int rootCommand(const std::string& root, const std::vector<std::string>& a) {
    const std::string& cmd = a[0];
    std::vector<std::string> rest(a.begin() + 1, a.end());
    if (cmd == "state") return stateCommand(root, rest);
    if (cmd == "user") {
        if (rest.size() < 2 || rest.size() > 4 || rest[0] != "add") return usage();
        auto uid = parseUid(rest[1]);
        if (!uid) return failed(uid.error());
        // A NAME or HOME that was not given goes to addUser as an empty string.
        Status st = addUser(root, *uid, rest.size() > 2 ? rest[2] : "", rest.size() > 3 ? rest[3] : "");
        return st ? 0 : failed(st.error());
    }
    if (cmd == "console") {
        if (rest.size() == 1 && rest[0] == "get") {
            auto uid = consoleUser(root);
            if (!uid) return failed(uid.error());
            std::cout << *uid << "\n";
            return 0;
        }
        if (rest.size() == 2 && rest[0] == "set") {
            auto uid = parseUid(rest[1]);
            if (!uid) return failed(uid.error());
            Status st = setConsoleUser(root, *uid);
            return st ? 0 : failed(st.error());
        }
        return usage();
    }
    if (cmd == "vpn") return vpnCommand(root, rest, std::cout, std::cerr);
    if (cmd == "tool") {
        if (rest.empty()) return usage();
        const ToolEntry* t = findTool(rest[0]);
        if (!t) return failed(Error("no simulated tool " + rest[0]));
        return runSimTool(*t, root, {rest.begin() + 1, rest.end()}, std::cin, std::cout, std::cerr);
    }
    return usage();
}

std::string baseName(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string envRoot() {
    const char* v = std::getenv("VELOR_SIM_ROOT");
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string executedPath(const char* argv0) {
    // The kernel's string is not resolved through symbolic links, so a link named after a tool
    // still selects that tool.
    const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    std::string path = p ? p : (argv0 ? argv0 : "");
    if (!path.empty() && path.front() != '/') {
        std::error_code ec;
        // Normalising is done on the text alone: run from /tmp, "./a/../scutil" becomes
        // "/tmp/scutil" and no link is followed. If the absolute path cannot be worked out, the
        // path stays relative.
        auto abs = std::filesystem::absolute(path, ec);
        if (!ec) path = abs.lexically_normal().string();
    }
    return path;
}

int macsimMain(const std::string& executed, const std::vector<std::string>& args) {
    std::string name = baseName(executed);
    if (name != "macsim") {
        const ToolEntry* t = findTool(name);
        if (!t) {
            std::cerr << "macsim: no simulated tool named " << name << "\n";
            return 127;
        }
        // An installed tool's own root wins over VELOR_SIM_ROOT. A --root among the arguments is
        // not read here; it goes to the tool like any other.
        std::string root = rootOfInstalled(executed, t->path);
        if (root.empty()) root = envRoot();
        if (root.empty()) {
            std::cerr << name << ": not installed under a simulated root and VELOR_SIM_ROOT is not set\n";
            return 1;
        }
        return runSimTool(*t, root, args, std::cin, std::cout, std::cerr);
    }

    std::vector<std::string> a = args;
    std::string root;
    // Recognised only as the first argument. A lone "--root" without DIR stays in the list and is
    // taken for a command.
    if (a.size() >= 2 && a[0] == "--root") {
        root = a[1];
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty() || a[0] == "-h" || a[0] == "--help" || a[0] == "help") {
        std::cerr << kUsage;
        // Usage printed on request is a success; with no command it is an error, also after
        // "--root DIR" alone.
        return a.empty() ? 2 : 0;
    }
    // Handled before a root is looked for, since it lays one out; a --root given with it has no
    // effect.
    if (a[0] == "install-root") {
        if (a.size() != 2) return usage();
        std::string self = selfExe();
        if (self.empty()) return failed(Error("cannot tell where macsim itself is"));
        Status st = installRoot(a[1], self);
        return st ? 0 : failed(st.error());
    }
    if (root.empty()) root = rootOfInstalled(executed, kMacsimPath);
    if (root.empty()) root = envRoot();
    if (root.empty()) return failed(Error("no simulated root: give --root DIR or set VELOR_SIM_ROOT"));
    return rootCommand(root, a);
}

}  // namespace velor::sim
