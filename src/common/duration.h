// Durations as the console shows them: 45s, 2.5s, 1m30s, 1h0m0s, 1.503ms, 250µs, 800ns, 0s.
#pragma once

#include <string>

#include "common/time.h"

namespace pellar {

std::string formatDuration(Duration d);

}  // namespace pellar
