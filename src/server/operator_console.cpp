/*
 * Turns operator input into commands and runs them: parseOperatorLine classifies one trimmed line,
 * and runOperatorConsole reads lines, hands each parsed command to the caller's run function and
 * writes whatever text comes back.
 */
#include "server/operator_console.h"

#include "common/line_reader.h"
#include "common/unicode_text.h"

namespace pellar::server {

OperatorCommand parseOperatorLine(std::string_view line) {
    std::string_view text = trimSpace(line);
    // A blank line is Kind::Nothing, which Server::runOperator answers with no text.
    if (text.empty()) return {};
    auto fields = splitFields(text);
    std::string_view verb = fields[0];
    // rest is everything after the verb, so an announcement keeps its inner spacing, while /kick
    // demands exactly one field after the verb.
    std::string_view rest = trimSpace(text.substr(verb.size()));
    using Kind = OperatorCommand::Kind;
    if (verb == "/kick") {
        if (fields.size() != 2) return {Kind::Invalid, "usage: /kick NAME"};
        return {Kind::Kick, std::string(rest)};
    }
    if (verb == "/announce") {
        if (rest.empty()) return {Kind::Invalid, "usage: /announce TEXT"};
        return {Kind::Announce, std::string(rest)};
    }
    if (verb == "/users" || verb == "/stop" || verb == "/help") {
        if (fields.size() != 1) return {Kind::Invalid, "usage: " + std::string(verb)};
        if (verb == "/users") return {Kind::Users, {}};
        if (verb == "/stop") return {Kind::Stop, {}};
        return {Kind::Help, {}};
    }
    return {Kind::Invalid, "unknown command " + std::string(verb) + "; /help lists the commands"};
}

std::string operatorHelp() {
    return "operator commands:\n"
           "  /kick NAME       disconnect the user NAME\n"
           "  /announce TEXT   send TEXT to everyone online\n"
           "  /users           list the sessions\n"
           "  /stop            stop the server\n"
           "  /help            this list";
}

void runOperatorConsole(int inFd, Console& out, const WakeFd& stop,
                        const std::function<std::string(const OperatorCommand&)>& run) {
    LineReader reader(inFd, stop);
    std::string line;
    while (reader.readLine(line) == LineReader::Outcome::Line) {
        OperatorCommand command = parseOperatorLine(line);
        std::string shown = run(command);
        if (!shown.empty()) out.write(out.shown(shown) + "\n");
        // Ends after /stop without waiting for the input to close; otherwise only end of input or
        // the stop wake ends the loop.
        if (command.kind == OperatorCommand::Kind::Stop) return;
    }
}

}  // namespace pellar::server
