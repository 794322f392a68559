// Text replies. A text reply is a whole datagram of text that the client shows as it
// is, so its first byte must never be one of the codes the client reads as a message
// (20, 25, 64 '@', 65 'A', 66 'B', 80 'P'). Every reply this server makes starts with
// a bracketed tag, "[server] ...", "[error] ...", or, for chat lines, "<name> ..." and
// "*name* ...", so the first byte is always '[', '<' or '*'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/codes.h"

namespace pellar::server {

// The longest plain datagram the client can take once connected: its 8192-byte read
// less the sealing overhead.
constexpr size_t MAX_DATAGRAM = RECEIVE_BUFFER_SIZE - SEAL_OVERHEAD;

// True when a datagram starting with this byte would not be read as text.
constexpr bool isForbiddenReplyStart(uint8_t first) { return isServerMessageCode(first); }

// Cuts text to at most `maxBytes` without splitting a UTF-8 character, marking the cut
// with "..." when there was one.
std::string fitText(std::string_view text, size_t maxBytes);

// "[tag] text", cut to fit one datagram.
std::string tagged(std::string_view tag, std::string_view text);

inline std::string serverReply(std::string_view text) { return tagged("server", text); }
inline std::string errorReply(std::string_view text) { return tagged("error", text); }

// A chat line as the other users see it: "<alice> hello".
std::string chatLine(std::string_view sender, std::string_view text);
// A private message as its recipient sees it: "*alice* hello".
std::string privateLine(std::string_view sender, std::string_view text);

// The bytes of a text reply. Never starts with a forbidden byte: should some text ever
// begin with one, a space goes first.
Bytes textDatagram(std::string_view text);

}  // namespace pellar::server
