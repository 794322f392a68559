// Every time limit of the client. The defaults are the protocol's; tests pass shorter ones.
#pragma once

#include "common/time.h"

namespace pellar {

struct Timings {
    // Connecting
    Duration handshakeTimeout = seconds(3);
    Duration keyExchangeTimeout = seconds(3);
    // Keep-alive
    Duration heartbeatPeriod = seconds(15);
    Duration livenessTick = seconds(5);
    Duration livenessLimit = seconds(45);
    // Console
    Duration quitPause = milliseconds(50);
    Duration pingTimeout = seconds(5);
    // Upload
    Duration fileStartTimeout = seconds(5);
    Duration retransmitAfter = seconds(2);
    Duration uploadPass = milliseconds(10);
    // Download
    Duration listenPeriod = seconds(10);
    Duration requestGap = milliseconds(50);
    Duration downloadPoll = milliseconds(10);
    // Progress lines, both directions
    Duration progressInterval = seconds(1);
    // How long the receive loop waits for room in a full chunk queue
    Duration chunkQueueRoomWait = milliseconds(100);
};

}  // namespace pellar
