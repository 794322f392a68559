// Keep-alive in both directions: a heartbeat to the server on every tick, and a
// watchdog that ends the client when the server has been silent for too long.
#include "client/client.h"
#include "client/liveness.h"
#include "common/duration.h"
#include "protocol/codes.h"

namespace pellar {
namespace {

// Waits for the next tick of a periodic timer started at `start`; false when the
// quit signal came first. Ticks missed while busy are not made up.
bool nextTick(const OneShot& quit, TimePoint& next, Duration period) {
    if (quit.waitUntil(next)) return false;
    const TimePoint now = Clock::now();
    next += period;
    while (next <= now) next += period;
    return true;
}

}  // namespace

bool silenceExceeded(TimePoint now, TimePoint lastActivity, Duration limit) { return now - lastActivity > limit; }

void Client::handleHeartbeats() {
    TimePoint next = Clock::now() + timings_.heartbeatPeriod;
    while (nextTick(quitChan_, next, timings_.heartbeatPeriod)) sendCommand(CMD_HEARTBEAT, {});
}

void Client::checkServerLiveness() {
    TimePoint next = Clock::now() + timings_.livenessTick;
    while (nextTick(quitChan_, next, timings_.livenessTick)) {
        if (silenceExceeded(Clock::now(), fromNanos(lastServerActivity_.load()), timings_.livenessLimit)) {
            console_.write("\nConnection to server timed out. No response for over " +
                           formatDuration(timings_.livenessLimit) + ".\n");
            raiseQuit();
            return;
        }
    }
}

}  // namespace pellar
