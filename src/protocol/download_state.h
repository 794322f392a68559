// The bookkeeping of one download, without I/O: which chunks are held, which are
// missing, and the file's bytes in chunk order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/bytes.h"

namespace pellar {

class DownloadState {
public:
    explicit DownloadState(uint32_t totalChunks);

    // Takes a chunk payload (index, then data). Gives the index to acknowledge when the
    // chunk is new; a short payload, an index out of range or a chunk already held
    // gives nothing, and the first data stored for an index stays.
    std::optional<uint32_t> accept(ByteView payload);

    uint32_t totalChunks() const { return totalChunks_; }
    uint32_t receivedCount() const { return receivedCount_; }
    bool complete() const { return receivedCount_ == totalChunks_; }

    // Whole percent received, computed in 64 bits.
    uint64_t percent() const;

    // Indices of the chunks not yet held, ascending.
    std::vector<uint32_t> missing() const;

    // Calls `write(data)` for every held chunk in index order; a gap is skipped.
    // Stops at the first call that returns false.
    template <typename Write>
    bool forEachChunk(Write&& write) const {
        for (uint32_t i = 0; i < totalChunks_; ++i) {
            if (held_[i] && !write(ByteView(slots_[i]))) return false;
        }
        return true;
    }

private:
    uint32_t totalChunks_;
    uint32_t receivedCount_ = 0;
    std::vector<Bytes> slots_;
    std::vector<bool> held_;
};

}  // namespace pellar
