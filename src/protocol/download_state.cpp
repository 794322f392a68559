#include "protocol/download_state.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "protocol/messages.h"

namespace pellar {

DownloadState::DownloadState(uint32_t totalChunks)
    // Default-initialised: the pages of a large table are touched only as chunks come.
    : totalChunks_(totalChunks), slots_(new Slot[totalChunks]), held_(totalChunks, false) {}

DownloadState::Block::Block(size_t size) : data_(nullptr), size_(size), mapped_(size >= LARGE_BLOCK) {
    if (!mapped_) {
        data_ = new uint8_t[size];
        return;
    }
    // Mapped at a huge-page boundary (the kernel aligns anonymous maps of this size),
    // so that filling it takes one fault, not five hundred.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, size, MADV_HUGEPAGE);  // best effort
    data_ = static_cast<uint8_t*>(p);
}

DownloadState::Block::~Block() {
    if (data_ == nullptr) return;
    if (mapped_) {
        ::munmap(data_, size_);
    } else {
        delete[] data_;
    }
}

uint8_t* DownloadState::allocate(size_t size, Slot& slot) {
    slot.size = static_cast<uint32_t>(size);
    if (size == 0) {
        slot.block = slot.offset = 0;
        return nullptr;
    }
    bytesHeld_ += size;
    if (size > SMALL_BLOCK / 4) {
        // A chunk this large gets a block of its own; the shared block stays open.
        blocks_.emplace_back(size);
        slot.block = static_cast<uint32_t>(blocks_.size() - 1);
        slot.offset = 0;
        return blocks_.back().data();
    }
    if (sharedSize_ - blockUsed_ < size) {
        // Small files stay in small blocks; a large one moves to huge pages.
        sharedSize_ = bytesHeld_ > 2 * LARGE_BLOCK ? LARGE_BLOCK : SMALL_BLOCK;
        blocks_.emplace_back(sharedSize_);
        sharedBlock_ = static_cast<uint32_t>(blocks_.size() - 1);
        blockUsed_ = 0;
    }
    slot.block = sharedBlock_;
    slot.offset = static_cast<uint32_t>(blockUsed_);
    blockUsed_ += size;
    return blocks_[sharedBlock_].data() + slot.offset;
}

std::optional<uint32_t> DownloadState::accept(ByteView payload) {
    auto chunk = parseDownloadChunk(payload);
    if (!chunk || chunk->index >= totalChunks_ || held_[chunk->index]) return std::nullopt;
    uint8_t* to = allocate(chunk->data.size(), slots_[chunk->index]);
    std::copy(chunk->data.begin(), chunk->data.end(), to);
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
