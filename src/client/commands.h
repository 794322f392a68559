// The console's slash commands: what each one sends and how many words it takes.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellar {

enum class ArgumentRule {
    Ignored,     // any number, not used
    Any,         // any number, joined with single spaces
    ExactlyOne,  // one word, sent unchanged
    AtLeastOne,
    AtLeastTwo,
};

enum class CommandAction {
    Send,         // one datagram through sendCommand
    Ping,         // a request, timed
    Quit,
    Username,     // stores the joined words, then sends them
    PrivateMsg,   // recipient, line feed, joined message
    Upload,       // starts the upload task
};

struct CommandSpec {
    std::string_view word;  // "/" included; matched exactly, case-sensitive
    CommandAction action;
    uint8_t code;
    ArgumentRule rule;
    std::string_view usage;  // printed when the rule fails; empty when it cannot fail
};

// The command spelled exactly `word`, or nullptr.
const CommandSpec* findCommand(std::string_view word);

// Whether `count` argument words satisfy the rule.
bool argumentsFit(ArgumentRule rule, size_t count);

}  // namespace pellar
