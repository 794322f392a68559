// pellar-server: the companion server of the PELLAR chat-and-file client.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/options.h"
#include "server/server.h"

int main(int argc, char** argv) {
    using namespace pellar::server;
    // Falls back to a fixed name when argc is 0, where argv[0] is null.
    std::string program = argc > 0 ? argv[0] : "pellar-server";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParsedOptions parsed = parseOptions(args);
    if (parsed.outcome == ParsedOptions::Outcome::Help) {
        std::fputs(usage(program).c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == ParsedOptions::Outcome::Invalid) {
        // Status 2 marks bad usage, 1 a failed start.
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usage(program).c_str());
        return 2;
    }

    // SIGINT and SIGTERM are taken here, by sigtimedwait, and by no other thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before Server::start creates its threads, which inherit this mask, so a stop signal
    // stays pending for sigtimedwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ServerConfig config = ServerConfig::fromOptions(parsed.options);
    config.consoleIn = 0;
    config.consoleOut = 1;
    config.logFd = 2;
    auto server = Server::start(config);
    if (!server.ok()) {
        std::fprintf(stderr, "pellar-server: %s\n", server.error().message().c_str());
        return 1;
    }
    // Polls every 200 ms for an operator /stop; a pending SIGINT or SIGTERM makes sigtimedwait
    // return its number and ends the loop.
    while (!server.value()->stopRequested()) {
        timespec wait{0, 200 * 1000 * 1000};
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
    }
    // Destroying the server joins its threads before main returns.
    server.value().reset();
    return 0;
}
