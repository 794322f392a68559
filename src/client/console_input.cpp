// The console reader: chat lines become broadcasts, slash commands become datagrams,
// a ping, an upload or the end of the client.
#include "client/client.h"
#include "client/commands.h"
#include "common/duration.h"
#include "common/line_reader.h"
#include "common/unicode_text.h"
#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar {

// LineReader reports Stopped once raiseQuit signals stopWake_; after each line, the loop also ends
// if that line raised quit.
void Client::handleUserInput() {
    LineReader reader(inputFd_, stopWake_);
    std::string line;
    while (true) {
        switch (reader.readLine(line)) {
            case LineReader::Outcome::Line:
                handleLine(line);
                if (quitChan_.isRaised()) return;
                break;
            case LineReader::Outcome::End:
                // The end of input ends the client as "/quit" does.
                quit();
                return;
            case LineReader::Outcome::Stopped:
                return;
        }
    }
}

void Client::handleLine(std::string_view line) {
    // A blank line only prints the prompt again.
    std::string_view text = trimSpace(line);
    if (text.empty()) {
        console_.write("> ");
        return;
    }
    if (text.front() != '/') {
        // Any line not starting with "/" is broadcast whole, after trimming.
        sendCommand(CMD_BROADCAST, asBytes(text));
        console_.write("> ");
        return;
    }

    // The text is non-empty after trimming, so parts has at least the command word.
    auto parts = splitFields(text);
    std::string_view command = parts.front();
    const CommandSpec* entry = findCommand(command);
    if (entry == nullptr) {
        // The leading carriage return writes over the prompt.
        console_.write("\rUnknown command: " + std::string(command) + ". Type /help.\n");
        return;
    }
    // The command word is not counted: "/msg bob hi there" gives 3.
    const size_t argCount = parts.size() - 1;
    if (!argumentsFit(entry->rule, argCount)) {
        console_.write(std::string(entry->usage) + "\n");
        return;
    }

    switch (entry->action) {
        case CommandAction::Ping:
            ping();
            return;
        case CommandAction::Quit:
            quit();
            return;
        case CommandAction::Username: {
            // Stored before it is sent, whatever the server answers.
            std::string name = joinWords(parts, 1);
            {
                std::lock_guard lock(usernameMutex_);
                username_ = name;
            }
            sendCommand(entry->code, asBytes(name));
            return;
        }
        case CommandAction::PrivateMsg:
            // "/msg bob hi there" sends recipient "bob" and message "hi there".
            sendCommand(entry->code, privateMessagePayload(parts[1], joinWords(parts, 2)));
            return;
        case CommandAction::Upload:
            startUpload(std::string(parts[1]));
            return;
        case CommandAction::Send:
            // Ignored sends an empty payload whatever follows, and ExactlyOne sends its single
            // word unchanged.
            if (entry->rule == ArgumentRule::Ignored) {
                sendCommand(entry->code, {});
            } else if (entry->rule == ArgumentRule::ExactlyOne) {
                sendCommand(entry->code, asBytes(parts[1]));
            } else {
                sendCommand(entry->code, asBytes(joinWords(parts, 1)));
            }
            return;
    }
}

void Client::ping() {
    const TimePoint start = Clock::now();
    // Timing starts before the send, so the figure covers the whole round trip, up to pingTimeout.
    auto reply = sendAndReceive(CMD_PING, {}, timings_.pingTimeout);
    // A quit raised during the wait ends the ping without printing anything.
    if (quitChan_.isRaised()) return;
    if (!reply.ok()) {
        console_.write("Ping failed: " + reply.error().message() + "\n");
        return;
    }
    console_.write("Pong received in " + formatDuration(Clock::now() - start) + "\n");
}

void Client::quit() {
    // Sends the farewell, waits up to quitPause (or less, if quit is raised earlier), then raises
    // quit.
    sendCommand(CMD_DISCONNECT, {});
    // A short pause lets the farewell leave before the socket closes.
    quitChan_.waitFor(timings_.quitPause);
    raiseQuit();
}

}  // namespace pellar
