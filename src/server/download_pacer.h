// The pacing of one download, without I/O: which chunks to send when. Time is passed
// in; the caller sends what each step gives back.
//
// The client drops chunks that come before it has registered the download, so only
// the announcement and chunk 0 go first. Once any acknowledgement comes back, a
// window of unacknowledged chunks opens, refilled as acknowledgements arrive. A chunk
// not acknowledged within `resendAfter` goes again, up to `maxResends` times; the
// client never acknowledges a duplicate, so a chunk whose acknowledgement was lost
// simply runs out of resends. Until chunk 0 is acknowledged each resend of it is
// preceded by the announcement again, in case that was what got lost; if it never
// is, the window opens anyway. Chunks the client asks for again are sent at once.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "common/time.h"

namespace pellar::server {

struct PacerSettings {
    uint32_t window = 192;  // below the 200 chunks a client queues
    Duration resendAfter = milliseconds(300);
    int maxResends = 8;
    Duration idleTimeout = seconds(30);  // no acknowledgement or request for this long ends it
};

class DownloadPacer {
public:
    struct Send {
        bool announce = false;
        std::vector<uint32_t> chunks;
        bool empty() const { return !announce && chunks.empty(); }
    };

    DownloadPacer(uint32_t totalChunks, PacerSettings settings);

    // A download that serves only the chunks the client asks for: every chunk counts
    // as held until a request says otherwise. Used when a request comes in after the
    // download it belongs to was already closed here.
    static DownloadPacer forRequests(uint32_t totalChunks, PacerSettings settings, TimePoint now);

    // The first step: the announcement, then chunk 0 (when there is one).
    Send start(TimePoint now);
    // An acknowledgement from the client.
    Send onAck(uint32_t index, TimePoint now);
    // A request for chunks the client is missing.
    Send onRequest(std::span<const uint32_t> indices, TimePoint now);
    // Resends what is overdue and refills the window.
    Send tick(TimePoint now);

    uint32_t totalChunks() const { return totalChunks_; }
    uint32_t ackedCount() const { return ackedCount_; }
    bool complete() const { return ackedCount_ == totalChunks_; }
    // Nothing left to send or resend; the client may still ask for chunks.
    bool drained() const { return next_ >= totalChunks_ && inFlight_.empty(); }
    bool idle(TimePoint now) const { return now - lastActivity_ > settings_.idleTimeout; }
    bool windowOpen() const { return open_; }
    size_t inFlight() const { return inFlight_.size(); }

private:
    struct Flight {
        TimePoint sentAt;
        int resends = 0;
    };
    void admit(TimePoint now, Send& out);
    void sendChunk(uint32_t index, TimePoint now, Send& out);

    uint32_t totalChunks_;
    PacerSettings settings_;
    bool open_ = false;
    uint32_t next_ = 0;  // the lowest chunk never sent
    std::vector<bool> acked_;
    uint32_t ackedCount_ = 0;
    std::map<uint32_t, Flight> inFlight_;
    TimePoint lastActivity_;
};

}  // namespace pellar::server
