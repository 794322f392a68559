/*
 * Tracks one download in acked_ flags with a count, next_ as the send frontier, inFlight_ mapping
 * each sent unacknowledged chunk to its send time and resends, and open_ gating the window. Each
 * event method fills a Send the caller transmits; admit refills the window from next_ after
 * acknowledgements and ticks.
 */
#include "server/download_pacer.h"

namespace pellar::server {

DownloadPacer::DownloadPacer(uint32_t totalChunks, PacerSettings settings)
    : totalChunks_(totalChunks), settings_(settings), acked_(totalChunks, false) {
    // With a zero window, admit could never send past chunk 0, so it is raised to one.
    if (settings_.window == 0) settings_.window = 1;
}

DownloadPacer DownloadPacer::forRequests(uint32_t totalChunks, PacerSettings settings, TimePoint now) {
    DownloadPacer p(totalChunks, settings);
    p.open_ = true;
    // With next_ at the end and every chunk counted as acknowledged, admit sends nothing; only
    // onRequest yields chunks.
    p.next_ = totalChunks;
    p.acked_.assign(totalChunks, true);
    p.ackedCount_ = totalChunks;
    p.lastActivity_ = now;
    return p;
}

void DownloadPacer::sendChunk(uint32_t index, TimePoint now, Send& out) {
    out.chunks.push_back(index);
    // Sending an index already in flight resets its send time and resend count.
    inFlight_[index] = Flight{now, 0};
}

DownloadPacer::Send DownloadPacer::start(TimePoint now) {
    Send out;
    out.announce = true;
    lastActivity_ = now;
    if (totalChunks_ == 0) return out;
    sendChunk(0, now, out);
    next_ = 1;
    return out;
}

void DownloadPacer::admit(TimePoint now, Send& out) {
    if (!open_) return;
    while (next_ < totalChunks_ && inFlight_.size() < settings_.window) {
        // A chunk already acknowledged is skipped but still moves next_ on.
        if (!acked_[next_]) sendChunk(next_, now, out);
        ++next_;
    }
}

DownloadPacer::Send DownloadPacer::onAck(uint32_t index, TimePoint now) {
    Send out;
    if (index >= totalChunks_) return out;
    lastActivity_ = now;
    // A duplicate acknowledgement leaves ackedCount_ unchanged, keeping complete() exact.
    if (!acked_[index]) {
        acked_[index] = true;
        ++ackedCount_;
    }
    inFlight_.erase(index);
    open_ = true;
    admit(now, out);
    return out;
}

DownloadPacer::Send DownloadPacer::onRequest(std::span<const uint32_t> indices, TimePoint now) {
    Send out;
    lastActivity_ = now;
    open_ = true;
    for (uint32_t index : indices) {
        if (index >= totalChunks_) continue;
        // The client says it lacks the chunk, whatever we believed.
        if (acked_[index]) {
            acked_[index] = false;
            --ackedCount_;
        }
        sendChunk(index, now, out);
    }
    return out;
}

DownloadPacer::Send DownloadPacer::tick(TimePoint now) {
    Send out;
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        Flight& f = it->second;
        // With resendAfter at 300 ms, a chunk sent at 0 goes again at the first tick at or after
        // 300 ms, then needs another 300 ms.
        if (now - f.sentAt < settings_.resendAfter) {
            ++it;
            continue;
        }
        // Past maxResends the chunk leaves inFlight_ unacknowledged, freeing its window slot.
        if (f.resends >= settings_.maxResends) {
            it = inFlight_.erase(it);
            continue;
        }
        ++f.resends;
        f.sentAt = now;
        // Only chunk 0, while the window is still closed, brings the announcement again.
        if (!open_ && it->first == 0) out.announce = true;
        out.chunks.push_back(it->first);
        ++it;
    }
    if (!open_ && inFlight_.empty()) open_ = true;  // chunk 0 ran out of resends
    admit(now, out);
    return out;
}

}  // namespace pellar::server
