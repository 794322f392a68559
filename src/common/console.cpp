/*
 * Writes console messages and makes network text fit to show. write pushes each message to the
 * descriptor under one lock and repeats after partial writes and interrupted calls, so messages
 * from different tasks never interleave. escapeControls rewrites control characters as \xNN
 * escapes, one escape for each byte of the character.
 */
#include "common/console.h"

#include "common/unicode_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace pellar {

Console::Console(int outFd, bool escapeControls) : fd_(outFd), escapeControls_(escapeControls) {}

bool Console::isTerminal(int fd) { return ::isatty(fd) == 1; }

void Console::write(std::string_view message) {
    std::lock_guard lock(mutex_);
    while (!message.empty()) {
        ssize_t n = ::write(fd_, message.data(), message.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        message.remove_prefix(static_cast<size_t>(n));
    }
}

std::string Console::shown(std::string_view text) const {
    return escapeControls_ ? escapeControls(text) : std::string(text);
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Room for one "\xNN" escape and its terminating null.
    char hex[8];
    for (size_t pos = 0; pos < text.size();) {
        size_t len;
        char32_t c = decodeAt(text, pos, len);
        auto byte = static_cast<uint8_t>(text[pos]);
        // A C1 control sent as UTF-8 is escaped byte by byte: U+009B, bytes C2 9B, becomes
        // \xc2\x9b, while a lone 0x9B byte, which is invalid UTF-8, becomes \x9b.
        bool c0 = c < 0x20 && c != '\t' && c != '\n';
        bool c1 = c >= 0x80 && c <= 0x9F;                                // U+0080..U+009F
        bool raw8bitC1 = c == INVALID_UTF8 && byte >= 0x80 && byte <= 0x9F;  // lone 8-bit C1
        if (c0 || c1 || raw8bitC1) {
            for (size_t i = pos; i < pos + len; ++i) {
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<uint8_t>(text[i]));
                out += hex;
            }
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

}  // namespace pellar
