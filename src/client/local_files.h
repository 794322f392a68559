// The file-system work of transfers, with the platform's own error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/bytes.h"

namespace pellar {

// Reads a whole file ("open PATH: No such file or directory", "read PATH: Is a directory").
Result<Bytes> readWholeFile(const std::string& path);

// The final element of a path, trailing separators ignored ("a/b/" gives "b", "/" gives "/").
std::string baseName(std::string_view path);

// The final element as a local file name, or nothing when it is unusable: empty, only
// separators, "." or "..", or holding a NUL byte.
std::optional<std::string> usableFileName(std::string_view announced);

}  // namespace pellar
