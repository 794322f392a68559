/*
 * Holds the table of slash commands and two lookups over it: findCommand matches the first word of
 * a line, and argumentsFit checks how many words follow it.
 */
#include "client/commands.h"

#include "protocol/codes.h"

namespace pellar {
namespace {

using enum ArgumentRule;
using enum CommandAction;

// The words are all distinct, so the first match is the only one; entries whose rule is Ignored or
// Any have an empty usage, because those rules always fit.
constexpr CommandSpec COMMANDS[] = {
    {"/ping", Ping, CMD_PING, Ignored, ""},
    {"/quit", Quit, CMD_DISCONNECT, Ignored, ""},
    {"/help", Send, CMD_HELP, Ignored, ""},
    {"/version", Send, CMD_VERSION, Ignored, ""},
    {"/status", Send, CMD_STATUS, Ignored, ""},
    {"/time", Send, CMD_TIME, Ignored, ""},
    {"/username", Username, CMD_SET_USERNAME, AtLeastOne, "Usage: /username <new_name>"},
    {"/users", Send, CMD_LIST_USERS, Ignored, ""},
    {"/echo", Send, CMD_ECHO, Any, ""},
    {"/reverse", Send, CMD_PROCESS_DATA, Any, ""},
    {"/msg", PrivateMsg, CMD_PRIVATE_MSG, AtLeastTwo, "Usage: /msg <username> <message>"},
    {"/roll", Send, CMD_ROLL_DICE, Any, ""},
    {"/8ball", Send, CMD_EIGHT_BALL, Any, ""},
    {"/store", Send, CMD_DB_STORE, Any, ""},
    {"/retrieve", Send, CMD_DB_RETRIEVE, Any, ""},
    {"/list", Send, CMD_DB_LIST, Ignored, ""},
    {"/send", Upload, CMD_FILE_START, ExactlyOne, "Usage: /send <filepath>"},
    {"/get", Send, CMD_FILE_GET, ExactlyOne, "Usage: /get <filename>"},
    {"/listfiles", Send, CMD_FILE_LIST, Ignored, ""},
    {"/delete", Send, CMD_FILE_DELETE, ExactlyOne, "Usage: /delete <filename>"},
};

}  // namespace

// A linear scan with an exact, case-sensitive compare, so "/Ping" gives nullptr.
const CommandSpec* findCommand(std::string_view word) {
    for (const auto& entry : COMMANDS) {
        if (entry.word == word) return &entry;
    }
    return nullptr;
}

// Ignored and Any accept any count, zero included.
bool argumentsFit(ArgumentRule rule, size_t count) {
    switch (rule) {
        case Ignored:
        case Any: return true;
        case ExactlyOne: return count == 1;
        case AtLeastOne: return count >= 1;
        case AtLeastTwo: return count >= 2;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

}  // namespace pellar
