/*
 * Parses the command line against a list of option specs, formats their usage text and draws a
 * default user name. parseOptions starts every value at its default and overwrites it by the
 * spec's position, so the values keep the declared order. The first problem returns at once as
 * Invalid with a message. -h or --help returns Help, ignoring any arguments after it.
 */
#include "client/options.h"

#include <cstdio>
#include <random>

namespace pellar {

ParsedOptions parseOptions(const std::vector<OptionSpec>& specs, const std::vector<std::string>& args) {
    ParsedOptions out;
    for (const auto& entry : specs) out.values.push_back(entry.defaultValue);
    const auto invalid = [&](std::string message) {
        out.outcome = ParsedOptions::Outcome::Invalid;
        out.error = std::move(message);
        return out;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is shorter than two bytes, so it also ends parsing and is left unread.
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends parsing
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends parsing
        std::string name = arg.substr(dashes);
        // Rejects forms such as "---x" and "-=v".
        if (name.empty() || name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + arg);

        std::string value;
        bool hasValue = false;
        // "-server=host:1" gives the name "server" and the value "host:1"; "-server=" counts as an
        // empty value that is present.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        // Help wins even when written with a value, as in "-help=x".
        if (name == "h" || name == "help") {
            out.outcome = ParsedOptions::Outcome::Help;
            return out;
        }
        size_t index = 0;
        while (index < specs.size() && specs[index].name != name) ++index;
        if (index == specs.size()) return invalid("flag provided but not defined: -" + name);
        if (!hasValue) {
            if (i + 1 >= args.size()) return invalid("flag needs an argument: -" + name);
            // The next argument is taken even if it starts with a dash: "-username -x" sets the
            // username to "-x".
            value = args[++i];
        }
        // A repeated option keeps its last value.
        out.values[index] = value;
    }
    return out;
}

std::string optionList(const std::string& program, const std::vector<OptionSpec>& specs) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& entry : specs) {
        out += "  -" + entry.name + " string\n    \t" + entry.help;
        out += " (default \"" + entry.defaultValue + "\")\n";
    }
    return out;
}

std::string generateUsername() {
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<int> number(0, 9999);
    char name[16];
    // The number is padded to four digits: 7 gives "user0007", which fits easily in 16 bytes.
    std::snprintf(name, sizeof name, "user%04d", number(rng));
    return name;
}

}  // namespace pellar
