// pellar-client: a console client for the PELLAR chat-and-file server.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/options.h"
#include "protocol/codes.h"

int main(int argc, char** argv) {
    using namespace pellar;
    // A closed output pipe must not kill the client mid-message.
    std::signal(SIGPIPE, SIG_IGN);

    // Drawn afresh on every run, so the help text shows a different default each time.
    const std::string defaultName = generateUsername();
    const std::vector<OptionSpec> specs = {
        {"server", "Address of the PELLAR server.", "127.0.0.1:8080"},
        {"username", "Your username for the session.", defaultName},
    };
    // Values come back in the order of specs: index 0 is the server address, index 1 the username.
    ParsedOptions options = parseOptions(specs, std::vector<std::string>(argv + 1, argv + argc));
    if (options.outcome == ParsedOptions::Outcome::Help) {
        std::fputs(optionList("pellar-client", specs).c_str(), stderr);
        return 0;
    }
    if (options.outcome == ParsedOptions::Outcome::Invalid) {
        std::fputs((options.error + "\n" + optionList("pellar-client", specs)).c_str(), stderr);
        // Exit status 2 marks a usage error, and 1 a failed connection.
        return 2;
    }

    ClientConfig config;
    config.serverAddr = options.values[0];
    config.username = options.values[1];
    Client client(config);
    if (auto err = client.Connect()) {
        client.console().write("Error: Could not connect to server at " + config.serverAddr + ". " + err->message() +
                               "\n");
        return 1;
    }
    // The username is sent once, after connecting succeeded and before Run.
    client.sendCommand(CMD_SET_USERNAME, asBytes(config.username));
    client.Run();
    // Reached only once Run has returned.
    client.Close();
    return 0;
}
