// Reads the chunks of a stored file for a download. Downloads go mostly in order, so
// a read going forward fetches many chunks at once; a chunk behind that block (a
// resend, or one the client asks for again) is read on its own, and the block stays.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/bytes.h"

namespace pellar::server {

class ChunkReader {
public:
    static constexpr size_t READ_AHEAD_CHUNKS = 64;

    // Takes ownership of `fd`, a file of `size` bytes.
    ChunkReader(int fd, uint64_t size);
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    uint64_t size() const { return size_; }
    uint32_t chunkCount() const;

    // The data of chunk `index`, valid until the next call; empty when the chunk
    // cannot be read whole (the file shrank since it was opened).
    ByteView chunk(uint32_t index);

private:
    // Reads up to `length` bytes at `offset` into `into`; gives how many were read.
    size_t readAt(uint64_t offset, size_t length, std::vector<uint8_t>& into);

    int fd_;
    uint64_t size_;
    std::vector<uint8_t> block_;  // the read-ahead block
    uint64_t blockOffset_ = 0;
    size_t blockLength_ = 0;
    std::vector<uint8_t> single_;  // a chunk read on its own
};

}  // namespace pellar::server
