// codesign --verify: a file is signed when the state records a signature for
// the SHA-256 of its content. A folder is checked through the executables in it:
// those of Contents/MacOS, or with --deep every executable file inside.
// --strict also refuses a folder holding a symbolic link that leads out of it
// or anything but folders, files and links. -R tests a requirement made of the
// clauses "anchor apple generic" (not ad hoc), "certificate leaf[subject.OU] =
// TEAM" and "identifier ID", joined with "and".
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "common/sha256.h"
#include "common/text.h"
#include "sim/tools.h"

namespace velor::sim {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxCodeBytes = 512ull << 20;

struct Options {
    bool verify = false, strict = false, deep = false;
    std::string requirement;  // the text, without its leading "="
    bool hasRequirement = false;
    std::vector<std::string> paths;
};

std::string unquote(std::string s) {
    s = trimSpace(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Splits at " and " outside double quotes.
std::vector<std::string> clauses(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (!quoted && text.compare(i, 5, " and ") == 0) {
            out.push_back(trimSpace(cur));
            cur.clear();
            i += 4;
            continue;
        }
        cur += text[i];
    }
    out.push_back(trimSpace(cur));
    return out;
}

// True when the signature meets the requirement; an error for a clause the simulation does not know.
Result<bool> satisfies(const CodeSignature& sig, const std::string& requirement) {
    for (const auto& c : clauses(requirement)) {
        const std::string leaf = "certificate leaf[subject.OU]";
        if (c == "anchor apple generic") {
            if (sig.Team.empty()) return false;
        } else if (startsWith(c, leaf) && trimSpace(c.substr(leaf.size())).rfind('=', 0) == 0) {
            if (sig.Team.empty() || sig.Team != unquote(trimSpace(c.substr(leaf.size())).substr(1))) return false;
        } else if (startsWith(c, "identifier ")) {
            if (sig.Identifier != unquote(c.substr(11))) return false;
        } else {
            return fail("requirement clause not simulated: " + c);
        }
    }
    return true;
}

bool executable(const fs::directory_entry& e) {
    std::error_code ec;
    auto st = e.symlink_status(ec);
    return !ec && fs::is_regular_file(st) && (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                                  fs::perms::others_exec)) != fs::perms::none;
}

// The code files a path stands for; an error text when it cannot be checked.
Result<std::vector<std::string>> codeOf(const std::string& path, const Options& o) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return fail("No such file or directory");
    if (fs::is_regular_file(st)) return std::vector<std::string>{path};
    if (!fs::is_directory(st)) return fail("code object is not signed at all");
    std::vector<std::string> files;
    const fs::path base = fs::canonical(path, ec);
    auto opts = fs::directory_options::none;
    for (fs::recursive_directory_iterator it(path, opts, ec), end; !ec && it != end; it.increment(ec)) {
        auto s = it->symlink_status(ec);
        if (ec) break;
        if (o.strict) {
            if (fs::is_symlink(s)) {
                auto target = fs::weakly_canonical(it->path(), ec);
                auto rel = target.lexically_relative(base);
                if (ec || rel.empty() || rel.begin()->string() == "..")
                    return fail("invalid resource directory (symbolic link out of the bundle)");
            } else if (!fs::is_directory(s) && !fs::is_regular_file(s)) {
                return fail("invalid resource directory (unexpected file type)");
            }
        }
        if (!executable(*it)) continue;
        auto rel = it->path().lexically_relative(path).string();
        if (o.deep || rel.rfind("Contents/MacOS/", 0) == 0) files.push_back(it->path().string());
    }
    if (ec) return fail(ec.message());
    if (files.empty()) return fail("code object is not signed at all");
    return files;
}

// 0 when the path verifies; the status codesign ends with otherwise.
int verify(ToolContext& ctx, const std::string& path, const Options& o) {
    auto code = codeOf(path, o);
    if (!code) {
        ctx.err << path << ": " << code.error().what() << "\n";
        return 1;
    }
    for (const auto& file : *code) {
        auto digest = fileSHA256Hex(file, kMaxCodeBytes);
        const CodeSignature* sig = digest ? ctx.state.signature(*digest) : nullptr;
        if (!sig) {
            ctx.err << file << ": code object is not signed at all\n";
            return 1;
        }
        if (o.hasRequirement) {
            auto ok = satisfies(*sig, o.requirement);
            if (!ok) {
                ctx.err << "codesign: " << ok.error().what() << "\n";
                return 1;
            }
            if (!*ok) {
                ctx.err << file << ": valid on disk\n"
                        << file << ": does not satisfy its designated Requirement\n"
                        << "test-requirement: code failed to satisfy specified code requirement(s)\n";
                return 3;
            }
        }
    }
    ctx.err << path << ": valid on disk\n" << path << ": satisfies its Designated Requirement\n";
    if (o.hasRequirement) ctx.err << path << ": explicit requirement satisfied\n";
    return 0;
}

Result<std::string> requirementText(const std::string& arg) {
    if (!arg.empty() && arg.front() == '=') return arg.substr(1);
    std::ifstream in(arg);
    if (!in) return fail("codesign: " + arg + ": cannot read the requirement file");
    std::stringstream s;
    s << in.rdbuf();
    return trimSpace(s.str());
}

}  // namespace

int codesignMain(ToolContext& ctx) {
    Options o;
    const auto& a = ctx.args;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& arg = a[i];
        if (arg == "--verify" || arg == "-v" || arg == "-vv" || arg == "-vvv" || arg == "--verbose" ||
            startsWith(arg, "--verbose=")) {
            o.verify = o.verify || arg == "--verify" || startsWith(arg, "-v");
        } else if (arg == "--strict") {
            o.strict = true;
        } else if (arg == "--deep") {
            o.deep = true;
        } else if (startsWith(arg, "-R") || startsWith(arg, "--test-requirement")) {
            // Attached values as getopt takes them: "-R=text" is the value "=text".
            std::string value;
            if (arg == "-R" || arg == "--test-requirement") {
                if (i + 1 >= a.size()) return ctx.err << "codesign: -R needs a requirement\n", 2;
                value = a[++i];
            } else if (startsWith(arg, "-R")) {
                value = arg.substr(2);
            } else if (startsWith(arg, "--test-requirement=")) {
                value = arg.substr(19);
            } else {
                ctx.err << "codesign: " << arg << ": this option is not simulated\n";
                return 64;
            }
            auto text = requirementText(value);
            if (!text) return ctx.err << text.error().what() << "\n", 1;
            o.requirement = *text;
            o.hasRequirement = true;
        } else if (!arg.empty() && arg.front() == '-') {
            ctx.err << "codesign: " << arg << ": this option is not simulated\n";
            return 64;
        } else {
            o.paths.push_back(arg);
        }
    }
    if (!o.verify || o.paths.empty()) {
        ctx.err << "codesign: only --verify of a path is simulated\n";
        return 64;
    }
    for (const auto& p : o.paths)
        if (int st = verify(ctx, p, o); st != 0) return st;
    return 0;
}

}  // namespace velor::sim
