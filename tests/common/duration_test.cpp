/*
 * Checks formatDuration against a table of durations and their exact expected text. The rows show
 * the unit chosen by magnitude: nanoseconds below a microsecond, microseconds below a millisecond,
 * milliseconds below a second, seconds below a minute, then minutes and seconds, then hours,
 * minutes and seconds. Fraction digits stop at the last nonzero digit, so 61'500ms (61.5 seconds)
 * prints as 1m1.5s. Negative values print their magnitude after a leading minus.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace pellar {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The micro sign U+00B5, byte for byte.
#define MU "\xC2\xB5"

// One table row: the input duration and the exact UTF-8 text expected for it.
struct DurationCase {
    Duration in;
    const char* out;
};

TEST(FormatDuration, MatchesConsoleNotation) {
    // The last two rows are the int64 nanosecond extremes, where 9223372036854775807ns is 2562047
    // hours, 47 minutes and 16.854775807 seconds.
    const DurationCase cases[] = {
        {Duration::zero(), "0s"},
        {nanoseconds(1), "1ns"},
        {nanoseconds(800), "800ns"},
        {nanoseconds(999), "999ns"},
        {microseconds(1), "1" MU "s"},
        {microseconds(250), "250" MU "s"},
        {nanoseconds(250'002), "250.002" MU "s"},
        {nanoseconds(999'999), "999.999" MU "s"},
        {milliseconds(1), "1ms"},
        {microseconds(1'500), "1.5ms"},
        {microseconds(1'503), "1.503ms"},
        {nanoseconds(1'000'001), "1.000001ms"},
        {nanoseconds(999'999'999), "999.999999ms"},
        {seconds(1), "1s"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
        {milliseconds(2'500), "2.5s"},
        {seconds(45), "45s"},
        {nanoseconds(59'999'999'999), "59.999999999s"},
        {seconds(60), "1m0s"},
        {milliseconds(61'500), "1m1.5s"},
        {seconds(90), "1m30s"},
        {minutes(59) + seconds(59), "59m59s"},
        {hours(1), "1h0m0s"},
        {hours(1) + minutes(2) + milliseconds(3'400), "1h2m3.4s"},
        {hours(1) + seconds(5), "1h0m5s"},
        {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
        {-microseconds(1'500), "-1.5ms"},
        {-seconds(90), "-1m30s"},
        // The most negative count still formats; its magnitude has no signed form.
        {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
        {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDuration(c.in), c.out)
            << "for " << std::chrono::duration_cast<nanoseconds>(c.in).count() << "ns";
    }
}

}  // namespace
}  // namespace pellar
