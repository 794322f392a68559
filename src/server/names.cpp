/*
 * Validates names that arrive from the network: user names by character class, length and one
 * reserved name, stored file names by byte length and forbidden characters, and upload names
 * reduced to their last path element before the same file-name check. Both character walks decode
 * UTF-8 one character at a time with decodeAt and refuse any invalid sequence.
 */
#include "server/names.h"

#include <cctype>

#include "common/unicode_text.h"

namespace pellar::server {
namespace {

// Covers C0 controls, DEL and the C1 range, so both user names and file names reject all three.
bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Beyond ASCII, U+FEFF and the whole General Punctuation block (0x2000 to 0x206F, which holds
// spaces and invisible format marks) are refused along with Unicode spaces.
bool isNameChar(char32_t c) {
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0 || c == '_' || c == '-' || c == '.';
    // Beyond ASCII: letters and marks of every script, but no space or control.
    return !isControl(c) && !isUnicodeSpace(c) && c != 0xFEFF && !(c >= 0x2000 && c <= 0x206F);
}

}  // namespace

Status checkUsername(std::string_view name) {
    if (name.empty()) return Error("a name cannot be empty");
    size_t chars = 0;
    for (size_t pos = 0; pos < name.size();) {
        size_t len;
        char32_t c = decodeAt(name, pos, len);
        if (c == INVALID_UTF8) return Error("a name must be valid UTF-8");
        if (!isNameChar(c)) {
            return Error("a name may hold only letters, digits, '_', '-' and '.'");
        }
        pos += len;
        ++chars;
    }
    // The limit counts decoded characters, not bytes: 32 two-byte letters (64 bytes) pass, while
    // 33 ASCII letters fail.
    if (chars > MAX_USERNAME_CHARS) {
        return Error("a name is at most " + std::to_string(MAX_USERNAME_CHARS) + " characters");
    }
    // Checked with sameUsername, so "Server" and "SERVER" are refused too.
    if (sameUsername(name, "server")) return Error("the name \"server\" is reserved");
    return std::nullopt;
}

bool sameUsername(std::string_view a, std::string_view b) {
    // Lengths must match first; in the default C locale only ASCII letters fold, so non-ASCII
    // letters differing in case compare unequal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

Status checkStoredFileName(std::string_view name) {
    if (name.empty()) return Error("the file name is empty");
    if (name == "." || name == "..") return Error("\"" + std::string(name) + "\" is not a file name");
    // This limit counts bytes, unlike the user-name limit.
    if (name.size() > MAX_FILE_NAME_BYTES) return Error("the file name is longer than 255 bytes");
    for (size_t pos = 0; pos < name.size();) {
        size_t len;
        char32_t c = decodeAt(name, pos, len);
        if (c == INVALID_UTF8) return Error("the file name is not valid UTF-8");
        if (c == 0) return Error("the file name holds a NUL byte");
        if (isControl(c)) return Error("the file name holds a control character");
        // Both separators are refused so the name is a single path element under either
        // convention.
        if (c == '/' || c == '\\') return Error("the file name holds a path separator");
        pos += len;
    }
    return std::nullopt;
}

Result<std::string> uploadFileName(std::string_view requested) {
    // NUL is looked for before cutting, because everything up to the last separator is dropped
    // without being checked.
    if (requested.find('\0') != std::string_view::npos) return Error("the file name holds a NUL byte");
    size_t cut = requested.find_last_of("/\\");
    // A trailing separator leaves an empty last element, refused below: "dir/" fails, while
    // "a/b.txt" is stored as "b.txt".
    std::string_view last = cut == std::string_view::npos ? requested : requested.substr(cut + 1);
    if (auto err = checkStoredFileName(last)) return *err;
    return std::string(last);
}

}  // namespace pellar::server
