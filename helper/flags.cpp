/*
 * Turns command-line arguments into a Flags value and builds the usage text, both from one table
 * of definitions. Each row ties a name to a member of Flags through a member pointer, so lookup
 * finds the row and parseFlags stores the value through it. Parsing ends at the first word that is
 * not a flag, and what remains goes to flags.rest. An error or a help request returns a separate
 * result, without the flags read so far.
 */
#include "helper/flags.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace velor {

namespace {

enum class Kind { text, boolean, uint };

struct FlagDef {
    const char* name;
    Kind kind;
    const char* help;
    // One of the three pointers is set, the one that matches kind. It is used without a null
    // check, so build rows with textFlag, boolFlag or uintFlag, which keep the two in step.
    std::string Flags::*text = nullptr;
    bool Flags::*flag = nullptr;
    uint32_t Flags::*number = nullptr;
};

FlagDef textFlag(const char* name, std::string Flags::*m, const char* help) {
    return FlagDef{name, Kind::text, help, m, nullptr, nullptr};
}
FlagDef boolFlag(const char* name, bool Flags::*m, const char* help) {
    return FlagDef{name, Kind::boolean, help, nullptr, m, nullptr};
}
FlagDef uintFlag(const char* name, uint32_t Flags::*m, const char* help) {
    return FlagDef{name, Kind::uint, help, nullptr, nullptr, m};
}

const std::vector<FlagDef>& definitions() {
    // Built once, on first use, and not changed afterwards, so the pointers handed out by lookup
    // and held by flagUsage stay valid.
    static const std::vector<FlagDef> defs = {
        textFlag("prepare-current-center-route", &Flags::prepareCurrentCenterRoute,
                 "root staging ресурсов для одноразового сохранения текущего входа"),
        textFlag("migration-channel-id", &Flags::migrationChannelID, "явно выбранный личный канал для переноса входа"),
        textFlag("migration-owner-action", &Flags::migrationOwnerAction, "ограниченное восстановление окна владельца"),
        textFlag("migration-service-action", &Flags::migrationServiceAction, "ограниченная команда службы миграции"),
        boolFlag("install-system-helper", &Flags::installSystemHelper,
                 "единая лабораторная миграция приложения и помощника"),
        textFlag("migration-ui-action", &Flags::migrationUIAction, "восстановить окно владельца при завершении миграции"),
        textFlag("migration-phase", &Flags::migrationPhase, "фаза координатора миграции"),
        textFlag("migration-socket", &Flags::migrationSocket, "сокет координатора"),
        textFlag("migration-nonce", &Flags::migrationNonce, "метка миграции"),
        uintFlag("migration-uid", &Flags::migrationUID, "владелец координатора"),
        textFlag("restore-channel", &Flags::restoreChannel, "восстановить прежний лабораторный канал"),
        textFlag("expected-helper-version", &Flags::expectedHelperVersion, "ожидаемый протокол проверки состояния"),
        textFlag("expected-helper-sha256", &Flags::expectedHelperSHA256, "ожидаемая подпись содержимого помощника"),
        uintFlag("expected-console-uid", &Flags::expectedConsoleUID, "ожидаемый владелец сеанса"),
        textFlag("expected-running-channel", &Flags::expectedRunningChannel, "ожидаемый действующий канал"),
        boolFlag("daemon", &Flags::daemon, "режим помощника с правами root"),
        boolFlag("daemon-health", &Flags::daemonHealth, "проверить готовность установленного помощника"),
        textFlag("verify-bootstrap", &Flags::verifyBootstrap, "проверить подписанный начальный список без сетевых запросов"),
        textFlag("defaults", &Flags::defaults, "список каналов"),
        textFlag("engine", &Flags::engine, "путь к сетевому модулю"),
    };
    return defs;
}

const FlagDef* lookup(std::string_view name) {
    for (const auto& d : definitions())
        if (name == d.name) return &d;
    return nullptr;
}

// Decimal digits only, within 32 bits: a user id is never written otherwise.
bool parseUint(std::string_view s, uint32_t& out) {
    // 4294967295, the largest value accepted, has ten digits. The limit also keeps v at 9999999999
    // or less, far from overflowing 64 bits. Leading zeros count towards the ten.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // 4294967296 passes the length check and is refused here. out is written on success alone.
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

FlagParse reject(std::string error) {
    FlagParse p;
    p.outcome = FlagParse::rejected;
    p.message = std::move(error) + "\n" + flagUsage();
    return p;
}

}  // namespace

std::string flagUsage() {
    std::vector<const FlagDef*> sorted;
    // Pointers are sorted, so the table keeps its own order.
    for (const auto& d : definitions()) sorted.push_back(&d);
    std::sort(sorted.begin(), sorted.end(),
              [](const FlagDef* a, const FlagDef* b) { return std::string_view(a->name) < b->name; });
    // Defaults are read from a fresh Flags, so the usage text follows the struct's initial values
    // without repeating them.
    Flags defaults;
    std::string out = "Usage: helper [flags]\n";
    for (const FlagDef* d : sorted) {
        out += "  -";
        out += d->name;
        switch (d->kind) {
            case Kind::text: {
                out += " string";
                const std::string& def = defaults.*(d->text);
                if (!def.empty()) out += " (default \"" + def + "\")";
                break;
            }
            case Kind::boolean:
                out += " boolean";
                if (defaults.*(d->flag)) out += " (default true)";
                break;
            case Kind::uint:
                out += " unsigned integer";
                if (defaults.*(d->number) != 0) out += " (default " + std::to_string(defaults.*(d->number)) + ")";
                break;
        }
        out += "\n        ";
        out += d->help;
        out += "\n";
    }
    return out;
}

FlagParse parseFlags(const std::vector<std::string>& args) {
    FlagParse p;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and plain words end the flags
        if (arg == "--") {
            // Steps past "--" itself, so it does not end up in flags.rest.
            ++i;
            break;
        }
        std::string_view body(arg);
        // One or two dashes mean the same; body[1] exists because shorter arguments ended the loop
        // above. "---x" leaves "-x" and "-=x" leaves "=x", both refused below.
        body.remove_prefix(body[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=') return reject("bad flag syntax: " + arg);

        std::string_view name = body;
        std::string_view value;
        bool hasValue = false;
        // The first '=' splits, so "-engine=/a=b" gives the value "/a=b". "-engine=" gives an
        // empty value that still counts as given.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        const FlagDef* def = lookup(name);
        if (!def) {
            if (name == "h" || name == "help") {
                FlagParse h;
                h.outcome = FlagParse::help;
                h.message = flagUsage();
                return h;
            }
            return reject("flag provided but not defined: -" + std::string(name));
        }
        if (def->kind == Kind::boolean) {
            // A boolean does not take the next word: "-daemon false" sets daemon to true, and
            // "false" then ends the flags. Turning it off needs "-daemon=false".
            bool v = true;
            if (hasValue) {
                if (value == "true") v = true;
                else if (value == "false") v = false;
                else return reject("invalid boolean value \"" + std::string(value) + "\" for -" + def->name);
            }
            p.flags.*(def->flag) = v;
            continue;
        }
        std::string text;
        if (hasValue) {
            text = value;
        } else if (i + 1 < args.size()) {
            // The next argument is the value whatever it looks like: "-engine -daemon" sets engine
            // to "-daemon" and leaves daemon alone.
            text = args[++i];
        } else {
            return reject(std::string("flag needs an argument: -") + def->name);
        }
        if (def->kind == Kind::text) {
            // A flag given twice keeps its last value.
            p.flags.*(def->text) = text;
        } else {
            uint32_t v = 0;
            if (!parseUint(text, v))
                return reject("invalid value \"" + text + "\" for flag -" + def->name +
                              ": not an unsigned 32-bit decimal number");
            p.flags.*(def->number) = v;
        }
    }
    for (; i < args.size(); ++i) p.flags.rest.push_back(args[i]);
    return p;
}

}  // namespace velor
