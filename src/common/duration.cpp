/*
 * Formats a duration in the largest unit that fits: whole nanoseconds below a microsecond, decimal
 * µs or ms below a second, then hours, minutes and seconds, with trailing fractional zeros
 * dropped.
 */
#include "common/duration.h"

#include <cstdint>

namespace pellar {
namespace {

// Writes `value / 10^decimals` with the fractional digits' trailing zeros removed.
std::string fixedPoint(uint64_t value, int decimals) {
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    std::string out = std::to_string(value / scale);
    uint64_t frac = value % scale;
    if (frac == 0) return out;
    std::string digits = std::to_string(frac);
    // Left-pads the fraction to its full width: 1005ns gives frac 5, padded to "005", so the
    // result reads 1.005µs.
    digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return out + "." + digits;
}

}  // namespace

std::string formatDuration(Duration d) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns == 0) return "0s";
    std::string sign;
    // The magnitude of the most negative value still fits in an unsigned 64-bit number.
    uint64_t u = static_cast<uint64_t>(ns);
    if (ns < 0) {
        sign = "-";
        u = 0 - u;
    }
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1000000) return sign + fixedPoint(u, 3) + "µs";
    if (u < 1000000000) return sign + fixedPoint(u, 6) + "ms";

    const uint64_t nsPerSecond = 1000000000;
    uint64_t totalSeconds = u / nsPerSecond;
    uint64_t hours = totalSeconds / 3600;
    uint64_t minutes = totalSeconds / 60 % 60;
    // Seconds within the minute stay in nanoseconds so their fraction survives: 90s gives hours 0,
    // minutes 1 and 30000000000ns, printed as 1m30s.
    uint64_t secondsPart = u % (60 * nsPerSecond);
    std::string out = sign;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    return out + fixedPoint(secondsPart, 9) + "s";
}

}  // namespace pellar
