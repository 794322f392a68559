// Byte strings and the big-endian 32-bit numbers inside payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellar {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Most significant byte first: 0x0A0B0C0D appends 0A, 0B, 0C, 0D, always four bytes whatever the
// value.
inline void appendU32(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Reads four bytes at `p`; the caller has checked the length.
inline uint32_t readU32(ByteView b, size_t offset = 0) {
    // Inverse of appendU32: the bytes 0A 0B 0C 0D at the offset give 0x0A0B0C0D.
    return (uint32_t{b[offset]} << 24) | (uint32_t{b[offset + 1]} << 16) |
           (uint32_t{b[offset + 2]} << 8) | uint32_t{b[offset + 3]};
}

inline void appendText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

inline void appendBytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Copies byte for byte with no encoding check, so any byte values pass through.
inline std::string toText(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// No copy: the view points into the text's own storage and is valid only while that storage lives
// unchanged.
inline ByteView asBytes(std::string_view text) {
    return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace pellar
