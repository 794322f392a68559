// Uploads being assembled. Each transfer writes its chunks straight into a temporary
// file in the incoming folder, at the chunk's place; once every chunk is in, the file
// is synced and renamed over its final name in the files folder, so a reader never
// sees half a file. Time is passed in; nothing here sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "protocol/messages.h"

namespace pellar::server {

struct UploadLimits {
    uint64_t maxBytes = 64ull << 20;
    Duration idleTimeout = seconds(60);  // an upload with no new chunk for this long is dropped
};

struct CompletedUpload {
    uint64_t owner = 0;
    std::string name;
    uint64_t bytes = 0;
};

class Uploads {
public:
    Uploads(std::filesystem::path incomingDir, std::filesystem::path filesDir, UploadLimits limits, uint64_t seed);
    ~Uploads();
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    // Removes temporary files a previous run left behind.
    void clearIncoming();

    struct Started {
        std::string transferId;
        std::optional<CompletedUpload> completed;  // a zero-chunk upload is done at once
    };
    // Starts an upload of `name` (already a safe final element) in `totalChunks` chunks.
    // A repeated start of the same upload by the same owner before any chunk came
    // gives the same transfer again.
    Result<Started> start(uint64_t owner, const std::string& name, uint32_t totalChunks, TimePoint now);

    struct ChunkOutcome {
        std::optional<uint32_t> ack;                // index to acknowledge
        std::optional<CompletedUpload> completed;   // the file is in place
        std::optional<Error> failed;                 // the transfer is over, unsuccessfully
        uint64_t failedOwner = 0;
    };
    ChunkOutcome chunk(uint64_t owner, const UploadChunk& chunk, TimePoint now);

    // Drops transfers idle for longer than the limit, and forgets finished ones after
    // the same time. Gives the owners and names of the dropped transfers.
    std::vector<CompletedUpload> expire(TimePoint now);

    // Drops every transfer of a session that ended.
    void dropOwner(uint64_t owner);

    size_t active() const { return active_.size(); }

private:
    struct Transfer {
        uint64_t owner = 0;
        std::string name;
        uint32_t totalChunks = 0;
        std::vector<bool> held;
        uint32_t heldCount = 0;
        uint64_t bytes = 0;
        int fd = -1;
        std::filesystem::path tempPath;
        TimePoint lastActivity;
    };
    struct Finished {
        uint64_t owner = 0;
        uint32_t totalChunks = 0;
        TimePoint at;
    };

    std::string newTransferId();
    void discard(Transfer& t);
    // Syncs, closes and renames; the transfer is finished either way.
    Status finish(Transfer& t);

    std::filesystem::path incomingDir_;
    std::filesystem::path filesDir_;
    UploadLimits limits_;
    std::mt19937_64 rng_;
    std::map<std::string, Transfer> active_;
    std::map<std::string, Finished> finished_;  // acknowledged again when chunks repeat
};

}  // namespace pellar::server
