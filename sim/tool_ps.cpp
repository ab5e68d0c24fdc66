// ps: the model's processes, all (-A, -ax, -e) or by id (-p), in the columns
// that -o names. A header is printed unless every column's title was set empty
// ("comm="). With -p and no process found the status is 1.
#include <unistd.h>

#include <iomanip>
#include <ostream>
#include <sstream>

#include "sim/netinfo.h"

namespace velor::sim {

namespace {

// One output column. The key selects the value and the title is only for the header, so an empty
// title leaves a blank header cell but the column still prints its values.
struct Column {
    std::string key;
    std::string title;
};

// Doubles as the list of known keywords: psMain refuses a key for which this returns null. A new
// key therefore needs a line here and a case in value().
const char* defaultTitle(const std::string& key) {
    if (key == "pid") return "PID";
    if (key == "uid") return "UID";
    if (key == "user") return "USER";
    if (key == "comm" || key == "ucomm") return "COMM";
    if (key == "command" || key == "args") return "COMMAND";
    return nullptr;
}

// Keys not tested by name fall through to the command line. Since psMain has refused unknown keys,
// only "command" and "args" get that far.
std::string value(const State& s, const Process& p, const std::string& key) {
    if (key == "pid") return std::to_string(p.Pid);
    if (key == "uid") return std::to_string(p.Uid);
    if (key == "user") {
        const User* u = s.user(p.Uid);
        // A uid without a user in the model is shown as its number.
        return u ? u->Name : std::to_string(p.Uid);
    }
    if (key == "comm") return p.Path;
    if (key == "ucomm") return p.name();
    std::string c = p.command();
    return c.empty() ? p.Path : c;
}

bool numeric(const std::string& key) { return key == "pid" || key == "uid"; }

}  // namespace

int psMain(ToolContext& ctx) {
    std::vector<Column> columns;
    std::vector<int> pids;
    bool all = false, byPid = false;
    const auto& a = ctx.args;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& arg = a[i];
        if (arg == "-A" || arg == "-e" || arg == "-ax" || arg == "-a" || arg == "-x") {
            all = true;
        } else if ((arg == "-o" || arg == "-p") && i + 1 < a.size()) {
            std::string list = a[++i];
            if (arg == "-o") {
                // "key=Title" titles one column and takes the rest of the list with it.
                size_t start = 0;
                // The test is <= so that an empty list or a trailing comma still gives one more,
                // empty key, which is then refused. Both branches end the loop by setting start
                // one past the size.
                while (start <= list.size()) {
                    size_t eq = list.find('=', start), comma = list.find(',', start);
                    Column c;
                    // An equals sign counts only if it comes before the next comma. "pid,comm="
                    // gives pid with its default title, as the comma at 3 precedes the sign at 8,
                    // then comm with an empty title. "pid=X,comm" is one column titled "X,comm".
                    if (eq != std::string::npos && (comma == std::string::npos || eq < comma)) {
                        c = {list.substr(start, eq - start), list.substr(eq + 1)};
                        start = list.size() + 1;
                    } else {
                        c.key = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
                        if (const char* t = defaultTitle(c.key)) c.title = t;
                    }
                    if (!defaultTitle(c.key)) {
                        ctx.err << "ps: " << c.key << ": keyword not found\n";
                        return 1;
                    }
                    columns.push_back(std::move(c));
                }
            } else {
                byPid = true;
                // With blanks for commas, the stream extraction below splits the ids and skips
                // empty items, so "1,,2" gives 1 and 2.
                for (char& ch : list)
                    if (ch == ',') ch = ' ';
                std::istringstream in(list);
                std::string word;
                while (in >> word) {
                    // Nine digits at most, 999999999, fit an int, so the stoi below cannot throw.
                    if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 9) {
                        ctx.err << "ps: illegal process id: " << word << "\n";
                        return 1;
                    }
                    pids.push_back(std::stoi(word));
                }
            }
        } else {
            // An -o or -p that comes last, without its list, ends here too.
            ctx.err << "ps: this call is not simulated\n";
            return 64;
        }
    }
    if (columns.empty()) columns = {{"pid", "PID"}, {"command", "COMMAND"}};
    std::vector<const Process*> shown;
    for (const auto& p : ctx.state.Processes) {
        // With no selection only the caller's own processes are shown; -p switches that default
        // off, while -A overrides both.
        bool wanted = all || (!byPid && p.Uid == ::getuid());
        // The ids only mark a process as wanted, so an id given twice prints one row, and rows
        // keep the model's order.
        for (int pid : pids) wanted = wanted || pid == p.Pid;
        if (wanted) shown.push_back(&p);
    }
    bool header = false;
    for (const auto& c : columns) header = header || !c.title.empty();
    // Header and process rows share this code, so their widths agree. The widths pad but never
    // cut, so a long value shifts the rest of its row. A last text column is not padded and leaves
    // no trailing blanks.
    auto row = [&](auto cell) {
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string v = cell(columns[i]);
            bool last = i + 1 == columns.size();
            if (numeric(columns[i].key)) ctx.out << std::right << std::setw(5) << v;
            else if (last) ctx.out << v;
            else ctx.out << std::left << std::setw(16) << v;
            ctx.out << (last ? "\n" : " ");
        }
    };
    if (header) row([](const Column& c) { return c.title; });
    for (const Process* p : shown) row([&](const Column& c) { return value(ctx.state, *p, c.key); });
    return byPid && shown.empty() ? 1 : 0;
}

}  // namespace velor::sim
