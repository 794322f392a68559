// The command line: named options written with one or two dashes, the value after
// "=" or as the next argument; parsing stops at the first non-option or after "--".
#pragma once

#include <string>
#include <vector>

namespace pellar {

struct OptionSpec {
    std::string name;
    std::string help;
    std::string defaultValue;
};

struct ParsedOptions {
    enum class Outcome { Ok, Help, Invalid };
    Outcome outcome = Outcome::Ok;
    std::vector<std::string> values;  // one per declared option, in order
    std::string error;                // for Invalid
};

ParsedOptions parseOptions(const std::vector<OptionSpec>& specs, const std::vector<std::string>& args);

// The list of options: name, help text and default.
std::string optionList(const std::string& program, const std::vector<OptionSpec>& specs);

// A default user name: "user" and four random digits.
std::string generateUsername();

}  // namespace pellar
