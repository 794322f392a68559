// The bookkeeping of one download, without I/O: which chunks are held, which are
// missing, and the file's bytes in chunk order.
#pragma once

#include <cstdint>
#include <memory>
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
            if (held_[i] && !write(dataOf(i))) return false;
        }
        return true;
    }

private:
    // Chunk data is packed into large blocks rather than one allocation per chunk:
    // a 16 MiB file in 1024-byte chunks would otherwise cost sixteen thousand heap
    // allocations and a page fault for every four chunks on the receiving thread.
    // Once a download holds a few megabytes its blocks are mapped for huge pages.
    static constexpr size_t SMALL_BLOCK = 256 * 1024;
    static constexpr size_t LARGE_BLOCK = 2 * 1024 * 1024;
    struct Slot {
        uint32_t block;
        uint32_t offset;
        uint32_t size;
    };
    class Block {
    public:
        explicit Block(size_t size);
        ~Block();
        Block(Block&& other) noexcept : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
            other.data_ = nullptr;
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        Block& operator=(Block&&) = delete;
        uint8_t* data() const { return data_; }
        size_t size() const { return size_; }

    private:
        uint8_t* data_;
        size_t size_;
        bool mapped_;
    };

    ByteView dataOf(uint32_t index) const {
        const Slot& s = slots_[index];
        if (s.size == 0) return {};
        return ByteView(blocks_[s.block].data() + s.offset, s.size);
    }
    // Room for `size` bytes; fills in where they live.
    uint8_t* allocate(size_t size, Slot& slot);

    uint32_t totalChunks_;
    uint32_t receivedCount_ = 0;
    std::unique_ptr<Slot[]> slots_;  // meaningful only where held_; left untouched until then
    std::vector<bool> held_;
    std::vector<Block> blocks_;
    uint64_t bytesHeld_ = 0;
    size_t blockUsed_ = 0;       // bytes taken in the block that chunks share
    size_t sharedSize_ = 0;      // its size; 0 before the first
    uint32_t sharedBlock_ = 0;   // its index in blocks_
};

}  // namespace pellar
