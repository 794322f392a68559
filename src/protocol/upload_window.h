// The sliding window of one upload, without I/O: the upload task asks it what to
// send, the acknowledgement task tells it what came back, and the time is passed in.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/time.h"

namespace pellar {

class UploadWindow {
public:
    static constexpr uint32_t WINDOW_SIZE = 64;
    static constexpr int MAX_RETRANSMISSIONS = 5;

    UploadWindow(uint32_t totalChunks, TimePoint now);

    uint32_t totalChunks() const { return totalChunks_; }
    uint32_t windowStart() const { return windowStart_; }
    uint32_t windowEnd() const { return windowEnd_; }
    bool complete() const { return windowStart_ >= totalChunks_; }

    // Admits chunks while the window has room, calling `send(index)` for each.
    template <typename Send>
    void admit(Send&& send) {
        while (windowEnd_ < totalChunks_ && windowEnd_ - windowStart_ < WINDOW_SIZE) {
            send(windowEnd_);
            ++windowEnd_;
        }
    }

    // Records an acknowledgement: any index restarts the silence timer; only chunks
    // already admitted are marked as delivered.
    void onAck(uint32_t index, TimePoint now);

    // More than `silence` has passed since the last acknowledgement or retransmission.
    bool silentFor(TimePoint now, Duration silence) const { return now - lastAckTime_ > silence; }

    // Every unacknowledged chunk of the window has used all its retransmissions.
    bool exhausted() const;

    // A retransmission pass: calls `send(index)` for every unacknowledged chunk of the
    // window with retransmissions left, in ascending order, and restarts the timer.
    template <typename Send>
    void retransmit(TimePoint now, Send&& send) {
        for (uint32_t i = windowStart_; i < windowEnd_; ++i) {
            if (acked(i)) continue;
            int& count = retryCount_[i];
            if (count >= MAX_RETRANSMISSIONS) continue;
            ++count;
            send(i);
        }
        lastAckTime_ = now;
    }

private:
    bool acked(uint32_t index) const;

    uint32_t totalChunks_;
    uint32_t windowStart_ = 0;
    uint32_t windowEnd_ = 0;
    std::vector<bool> ackedChunks_;          // indices below totalChunks
    std::unordered_map<uint32_t, int> retryCount_;
    TimePoint lastAckTime_;
};

}  // namespace pellar
