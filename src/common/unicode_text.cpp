/*
 * Decodes UTF-8 one character at a time and builds trimming and splitting on it. decodeAt checks
 * each sequence fully. The helpers step through text by the decoded length and treat every
 * undecodable byte as a one-byte non-space character.
 */
#include "common/unicode_text.h"

#include <cstdint>

namespace pellar {

char32_t decodeAt(std::string_view s, size_t pos, size_t& len) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t c0 = b(pos);
    len = 1;
    if (c0 < 0x80) return c0;
    size_t need;
    char32_t cp;
    char32_t min;
    // Lead bytes C0, C1 and F5 to FF never start a valid sequence, so they fall to the invalid
    // branch.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1, cp = c0 & 0x1F, min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2, cp = c0 & 0x0F, min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3, cp = c0 & 0x07, min = 0x10000;
    } else {
        return INVALID_UTF8;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) return INVALID_UTF8;
        uint8_t ci = b(pos + i);
        if ((ci & 0xC0) != 0x80) return INVALID_UTF8;
        // Example: E2 80 83 starts with cp 2, becomes 0x80 after the second byte and 0x2003, an em
        // space, after the third, with len 3.
        cp = (cp << 6) | (ci & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are rejected; len stays 1, so the caller
    // moves on by one byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return INVALID_UTF8;
    len = need + 1;
    return cp;
}

namespace {

// Byte length of the white-space character at `pos`, or 0 when there is none.
size_t spaceAt(std::string_view s, size_t pos) {
    size_t len;
    char32_t c = decodeAt(s, pos, len);
    return isUnicodeSpace(c) ? len : 0;
}

// Byte length of the white-space character that ends right before `end`, or 0.
// White space takes at most three bytes in UTF-8.
size_t spaceEndingAt(std::string_view s, size_t end) {
    // Tries lengths from short to long and takes the first that decodes to exactly that many
    // bytes. A trailing continuation byte decodes as invalid, so for E2 80 83 lengths 1 and 2 fail
    // and length 3 finds the em space.
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        size_t got;
        char32_t c = decodeAt(s, end - len, got);
        if (c == INVALID_UTF8 || got != len) continue;
        return isUnicodeSpace(c) ? len : 0;
    }
    return 0;
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = spaceAt(text, begin);
        if (len == 0) break;
        begin += len;
    }
    size_t end = text.size();
    // Stops at begin, so text that is all space trims to empty without the two scans overlapping.
    while (end > begin) {
        size_t len = spaceEndingAt(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    size_t start = std::string_view::npos;
    while (pos < text.size()) {
        size_t len = spaceAt(text, pos);
        if (len > 0) {
            if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
            pos += len;
        } else {
            if (start == std::string_view::npos) start = pos;
            size_t charLen;
            decodeAt(text, pos, charLen);
            pos += charLen;
        }
    }
    if (start != std::string_view::npos) fields.push_back(text.substr(start));
    return fields;
}

std::string joinWords(const std::vector<std::string_view>& words, size_t first) {
    std::string out;
    for (size_t i = first; i < words.size(); ++i) {
        if (i > first) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace pellar
