// The watchdog's rule: silence counts only when it is longer than the limit.
#pragma once

#include "common/time.h"

namespace pellar {

bool silenceExceeded(TimePoint now, TimePoint lastActivity, Duration limit);

}  // namespace pellar
