#include "protocol/download_state.h"

#include "protocol/messages.h"

namespace pellar {

DownloadState::DownloadState(uint32_t totalChunks)
    : totalChunks_(totalChunks), slots_(totalChunks), held_(totalChunks, false) {}

std::optional<uint32_t> DownloadState::accept(ByteView payload) {
    auto chunk = parseDownloadChunk(payload);
    if (!chunk || chunk->index >= totalChunks_ || held_[chunk->index]) return std::nullopt;
    slots_[chunk->index].assign(chunk->data.begin(), chunk->data.end());
    held_[chunk->index] = true;
    ++receivedCount_;
    return chunk->index;
}

uint64_t DownloadState::percent() const {
    if (totalChunks_ == 0) return 100;
    return uint64_t{receivedCount_} * 100 / totalChunks_;
}

std::vector<uint32_t> DownloadState::missing() const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < totalChunks_; ++i) {
        if (!held_[i]) out.push_back(i);
    }
    return out;
}

}  // namespace pellar
