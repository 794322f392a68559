/*
 * Serves chunks of an open file by offset with pread, caching one read-ahead block of up to 64
 * chunks in block_ and using single_ for a chunk outside it; returned views point into these
 * buffers.
 */
#include "server/chunk_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "protocol/codes.h"

namespace pellar::server {

ChunkReader::ChunkReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

ChunkReader::~ChunkReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Ceiling division, so a trailing partial chunk counts and an empty file has no chunks.
uint32_t ChunkReader::chunkCount() const { return static_cast<uint32_t>((size_ + CHUNK_SIZE - 1) / CHUNK_SIZE); }

size_t ChunkReader::readAt(uint64_t offset, size_t length, std::vector<uint8_t>& into) {
    into.resize(length);
    size_t got = 0;
    // Bounded: every pass reads at least one byte or stops.
    while (got < length) {
        ssize_t n = ::pread(fd_, into.data() + got, length - got, static_cast<off_t>(offset + got));
        // EINTR retries; any other error, or 0 at end of file, ends the loop with a short count.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

ByteView ChunkReader::chunk(uint32_t index) {
    const uint64_t offset = uint64_t{index} * CHUNK_SIZE;
    if (offset >= size_) return {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK_SIZE, size_ - offset));

    if (offset >= blockOffset_ && offset + want <= blockOffset_ + blockLength_) {
        return ByteView(block_.data() + (offset - blockOffset_), want);
    }
    // blockLength_ == 0 covers the first call and a block that read nothing; replacing the block
    // invalidates views handed out from it.
    if (offset >= blockOffset_ + blockLength_ || blockLength_ == 0) {
        // Going forward: the next block starts here.
        const auto length = static_cast<size_t>(std::min<uint64_t>(READ_AHEAD_CHUNKS * CHUNK_SIZE, size_ - offset));
        blockOffset_ = offset;
        blockLength_ = readAt(offset, length, block_);
        if (blockLength_ < want) return {};
        return ByteView(block_.data(), want);
    }
    // Behind the block, or running past its end after a short read: read alone into single_ so the
    // block stays.
    if (readAt(offset, want, single_) < want) return {};
    return ByteView(single_.data(), want);
}

}  // namespace pellar::server
