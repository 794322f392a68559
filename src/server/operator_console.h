// The operator's console on the server's standard input: /kick NAME, /announce TEXT,
// /users, /stop and /help. The end of the input does not stop the server, so that it
// can run in the background with its input closed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/wake_fd.h"

namespace pellar::server {

struct OperatorCommand {
    enum class Kind { Nothing, Kick, Announce, Users, Stop, Help, Invalid };
    Kind kind = Kind::Nothing;
    std::string argument;  // the name, the announcement, or why the line is invalid
};

OperatorCommand parseOperatorLine(std::string_view line);

std::string operatorHelp();

// Reads lines until the input ends or `stop` is signalled. `run` carries out each
// command and gives the text to show (nothing when empty).
void runOperatorConsole(int inFd, Console& out, const WakeFd& stop,
                        const std::function<std::string(const OperatorCommand&)>& run);

}  // namespace pellar::server
