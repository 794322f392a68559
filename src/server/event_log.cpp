/*
 * Writes one log line per call: a UTC timestamp, then the text passed through escapeControls, then
 * a newline.
 */
#include "server/event_log.h"

#include <chrono>
#include <ctime>
#include <string>

namespace pellar::server {

void EventLog::write(std::string_view line) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    // The format ends in a space that separates stamp and text; its 21 bytes and the terminator
    // fit the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    std::string message = stamp;
    message += escapeControls(line);
    message += '\n';
    out_.write(message);
}

}  // namespace pellar::server
