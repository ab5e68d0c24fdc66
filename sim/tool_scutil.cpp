// scutil: the resolver listing (--dns), and the dynamic store's command
// language (d.init, d.add, set, get, remove, list, show, n.add, n.watch) over
// the model's DynamicStore. The
// "Setup:" DNS keys of services with manual DNS servers are derived from the
// services. Commands are read line by line as they arrive, so a session that
// keeps its input open (the watcher) is served while it runs.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "sim/connections.h"
#include "sim/netinfo.h"
#include "sim/tools.h"

namespace velor::sim {
namespace {

// Splits a command line at blanks; double quotes group (and "" is an empty word).
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"') quoted = false;
            else cur += c;
            continue;
        }
        if (c == '"') {
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) out.push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord) out.push_back(cur);
    return out;
}

// The store as the tool shows it: the model's keys and the derived Setup keys.
std::map<std::string, StoreDict> visibleStore(const State& s) {
    std::map<std::string, StoreDict> out = s.DynamicStore;
    for (const auto& svc : s.Services) {
        if (svc.DNSServers.empty()) continue;
        std::string key = "Setup:/Network/Service/" + svc.Id + "/DNS";
        if (!out.count(key)) out[key] = {{"ServerAddresses", StoreValue::array(svc.DNSServers)}};
    }
    return out;
}

bool matches(const std::string& pattern, const std::string& key) {
    try {
        return std::regex_match(key, std::regex(pattern, std::regex::extended));
    } catch (const std::regex_error&) {
        return false;
    }
}

void showDict(std::ostream& out, const StoreDict& d) {
    out << "<dictionary> {\n";
    for (const auto& [name, value] : d) {
        if (!value.IsArray) {
            out << "  " << name << " : " << (value.Items.empty() ? "" : value.Items[0]) << "\n";
            continue;
        }
        out << "  " << name << " : <array> {\n";
        for (size_t i = 0; i < value.Items.size(); ++i) out << "    " << i << " : " << value.Items[i] << "\n";
        out << "  }\n";
    }
    out << "}\n";
}

class Session {
public:
    explicit Session(ToolContext& ctx) : ctx_(ctx) {}

    // One command; false for "quit" or a watch that ended.
    bool run(const std::string& line) {
        auto w = words(line);
        if (w.empty()) return true;
        const std::string& cmd = w[0];
        if (cmd == "quit" || cmd == "q") return false;
        if (cmd == "d.init") {
            dict_.clear();
        } else if (cmd == "d.add" && w.size() >= 2) {
            bool array = w.size() >= 3 && w[2] == "*";
            std::vector<std::string> items(w.begin() + (array ? 3 : 2), w.end());
            if (array) dict_[w[1]] = StoreValue::array(items);
            else dict_[w[1]] = StoreValue::text(items.empty() ? "" : items[0]);
        } else if (cmd == "d.remove" && w.size() == 2) {
            dict_.erase(w[1]);
        } else if (cmd == "d.show") {
            showDict(ctx_.out, dict_);
        } else if (cmd == "set" && w.size() == 2) {
            change([&](State& s) { s.DynamicStore[w[1]] = dict_; });
        } else if (cmd == "remove" && w.size() == 2) {
            change([&](State& s) { s.DynamicStore.erase(w[1]); });
        } else if (cmd == "get" && w.size() == 2) {
            auto store = current();
            auto it = store.find(w[1]);
            if (it == store.end()) ctx_.out << "  No such key\n";
            else dict_ = it->second;
        } else if (cmd == "list") {
            std::string pattern = w.size() >= 2 ? w[1] : ".*";
            int i = 0;
            for (const auto& [key, d] : current())
                if (matches(pattern, key)) ctx_.out << "  subKey [" << i++ << "] = " << key << "\n";
            if (i == 0) ctx_.out << "  no keys.\n";
        } else if (cmd == "show" && w.size() >= 2) {
            auto store = current();
            auto it = store.find(w[1]);
            if (it == store.end()) ctx_.out << "  No such key\n";
            else showDict(ctx_.out, it->second);
        } else if (cmd == "n.add" && w.size() >= 2) {
            bool pattern = w.size() >= 3 && w[2] == "pattern";
            watched_.push_back({w[1], pattern});
        } else if (cmd == "n.watch") {
            watching_ = true;
        } else {
            ctx_.out << "Unknown command: " << line << "\n";
            ok_ = false;
        }
        ctx_.out.flush();
        return true;
    }

    bool watching() const { return watching_; }
    bool ok() const { return ok_; }

    // Prints every change of a watched key until ended is set.
    void watch(const std::atomic<bool>& ended) {
        auto before = watchedView();
        while (!ended) {
            ::usleep(50 * 1000);
            auto now = watchedView();
            std::vector<std::string> changed;
            for (const auto& [key, d] : now) {
                auto it = before.find(key);
                if (it == before.end() || !(it->second == d)) changed.push_back(key);
            }
            for (const auto& [key, d] : before)
                if (!now.count(key)) changed.push_back(key);
            if (!changed.empty()) {
                ctx_.out << "notification callback.\n";
                for (size_t i = 0; i < changed.size(); ++i)
                    ctx_.out << "  changed key [" << i << "] = " << changed[i] << "\n";
                ctx_.out.flush();
                if (!ctx_.out) return;  // nobody reads any more
            }
            before = std::move(now);
        }
    }

private:
    std::map<std::string, StoreDict> current() {
        auto s = loadState(ctx_.root);
        return s ? visibleStore(*s) : std::map<std::string, StoreDict>{};
    }
    std::map<std::string, StoreDict> watchedView() {
        std::map<std::string, StoreDict> out;
        for (const auto& [key, d] : current())
            for (const auto& w : watched_)
                if (w.second ? matches(w.first, key) : w.first == key) {
                    out[key] = d;
                    break;
                }
        return out;
    }
    void change(const std::function<void(State&)>& edit) {
        auto st = modifyState(ctx_.root, [&](State& s) -> Status {
            edit(s);
            return {};
        });
        if (!st) {
            ctx_.err << "scutil: " << st.error().what() << "\n";
            ok_ = false;
        }
    }

    ToolContext& ctx_;
    StoreDict dict_;
    std::vector<std::pair<std::string, bool>> watched_;
    bool watching_ = false;
    bool ok_ = true;
};

}  // namespace

int scutilMain(ToolContext& ctx) {
    if (ctx.args == std::vector<std::string>{"--dns"}) return scutilDNSMain(ctx);
    if (!ctx.args.empty() && ctx.args[0] == "--nc") return scutilNCMain(ctx);
    if (!ctx.args.empty() && ctx.args[0] == "--get") return scutilGetMain(ctx);
    if (!ctx.args.empty()) {
        ctx.err << "scutil: this call is not simulated\n";
        return 64;
    }
    Session session(ctx);
    std::string input, line;
    while (std::getline(ctx.in, line)) {
        input += line + "\n";
        if (!session.run(line)) break;
        if (!session.watching()) continue;
        // Further input is still read, so the session ends when its input closes.
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            std::string more;
            while (std::getline(ctx.in, more)) {
            }
            ended = true;
        });
        session.watch(ended);
        // A watch that lost its reader ends without waiting for the input to close.
        if (ended) reader.join();
        else reader.detach();
        break;
    }
    ctx.input = input;
    return session.ok() ? 0 : 1;
}

}  // namespace velor::sim
