// The cryptography provider's own error text, for the inner part of wrapped errors.
#pragma once

#include <string>

#include "common/error.h"

namespace pellar {

// Drains OpenSSL's error queue into one error; `fallback` when the queue is empty.
Error opensslError(const std::string& fallback);

}  // namespace pellar
