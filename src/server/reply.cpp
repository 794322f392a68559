/*
 * Builds text replies: fitText cuts text to a byte budget on UTF-8 boundaries, the framing helpers
 * prefix a tag or name and cut the result to one datagram, and textDatagram guards the first byte.
 */
#include "server/reply.h"

#include "common/unicode_text.h"

namespace pellar::server {

std::string fitText(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    static constexpr std::string_view MARK = "...";
    // Budgets under 3 bytes get only part of the mark: maxBytes 2 gives "..".
    if (maxBytes < MARK.size()) return std::string(MARK.substr(0, maxBytes));
    size_t limit = maxBytes - MARK.size();
    size_t end = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t len;
        decodeAt(text, pos, len);
        // Stops at the first character that would cross limit; with maxBytes 10, at most 7 bytes
        // of text are kept, never half a multibyte character, before the "..." is added.
        if (pos + len > limit) break;
        pos += len;
        end = pos;
    }
    std::string out(text.substr(0, end));
    out += MARK;
    return out;
}

namespace {

// `open`, the name, `close` and a space, then the text, cut to fit one datagram.
std::string framed(char open, std::string_view name, char close, std::string_view text) {
    std::string out(1, open);
    out += name;
    out += close;
    out += ' ';
    out += text;
    return fitText(out, MAX_DATAGRAM);
}

}  // namespace

std::string tagged(std::string_view tag, std::string_view text) { return framed('[', tag, ']', text); }

std::string chatLine(std::string_view sender, std::string_view text) { return framed('<', sender, '>', text); }

std::string privateLine(std::string_view sender, std::string_view text) { return framed('*', sender, '*', text); }

Bytes textDatagram(std::string_view text) {
    Bytes out;
    // The added space uses one byte, so the text budget becomes MAX_DATAGRAM - 1.
    if (text.empty() || isForbiddenReplyStart(static_cast<uint8_t>(text.front()))) out.push_back(' ');
    appendText(out, fitText(text, MAX_DATAGRAM - out.size()));
    return out;
}

}  // namespace pellar::server
