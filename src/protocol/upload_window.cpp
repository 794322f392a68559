#include "protocol/upload_window.h"

namespace pellar {

UploadWindow::UploadWindow(uint32_t totalChunks, TimePoint now)
    : totalChunks_(totalChunks), ackedChunks_(totalChunks, false), lastAckTime_(now) {}

bool UploadWindow::acked(uint32_t index) const { return index < totalChunks_ && ackedChunks_[index]; }

void UploadWindow::onAck(uint32_t index, TimePoint now) {
    // Only chunks already sent are recorded: an index beyond the file, or one not yet
    // admitted, cannot have been received. Recording the latter would let windowStart
    // pass windowEnd, stall admission and count a chunk never sent as delivered.
    if (index < windowEnd_) ackedChunks_[index] = true;
    lastAckTime_ = now;
    while (windowStart_ < totalChunks_ && ackedChunks_[windowStart_]) {
        retryCount_.erase(windowStart_);
        ++windowStart_;
    }
}

bool UploadWindow::exhausted() const {
    bool anyOutstanding = false;
    for (uint32_t i = windowStart_; i < windowEnd_; ++i) {
        if (acked(i)) continue;
        anyOutstanding = true;
        auto it = retryCount_.find(i);
        if (it == retryCount_.end() || it->second < MAX_RETRANSMISSIONS) return false;
    }
    return anyOutstanding;
}

}  // namespace pellar
