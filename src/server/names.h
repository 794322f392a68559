// User names and file names that come from the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pellar::server {

constexpr size_t MAX_USERNAME_CHARS = 32;
constexpr size_t MAX_FILE_NAME_BYTES = 255;

// A user name is 1 to 32 characters: letters (any script), digits, '_', '-' and '.'.
// No white space, controls or other punctuation, so that a name reads the same in
// every reply and can be typed after /msg and /kick. "server" is reserved.
Status checkUsername(std::string_view name);

// Names compare without regard to ASCII case: "Alice" and "alice" are one user.
bool sameUsername(std::string_view a, std::string_view b);

// The stored name of an upload: the last element of the path the client sent, after
// the last '/' or '\'. Refused when that element is empty, "." or "..", longer than
// 255 bytes, not valid UTF-8, or holds a NUL or another control character.
Result<std::string> uploadFileName(std::string_view requested);

// A name given to get or delete a stored file must already be such a final element;
// nothing is reduced, so "../x" is refused rather than read as "x".
Status checkStoredFileName(std::string_view name);

}  // namespace pellar::server
