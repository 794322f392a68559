// The console's output side. Every message is written whole under one lock and
// flushed at once (the output is often a pipe, and the "> " prompt has no line end).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace pellar {

class Console {
public:
    // `escapeControls`: show terminal control characters in text from the network
    // escaped, so that a peer cannot drive the user's terminal. Set when the output
    // is a terminal.
    Console(int outFd, bool escapeControls);

    // Console on `outFd`, escaping controls when it is a terminal.
    static bool isTerminal(int fd);

    void write(std::string_view message);

    // Text that came from the network, made fit to show: unaltered unless controls
    // are escaped.
    std::string shown(std::string_view text) const;

private:
    int fd_;
    bool escapeControls_;
    std::mutex mutex_;
};

// Shows C0 controls (but tab and line feed) and C1 controls as \xNN escapes.
std::string escapeControls(std::string_view text);

}  // namespace pellar
