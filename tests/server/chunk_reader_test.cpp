// The chunks a download sends are the file's bytes, whatever order they are asked
// for in, and a file that shrank gives no chunk it no longer holds.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "protocol/codes.h"
#include "server/chunk_reader.h"
#include "temp_dir.h"

namespace pellar::server::testing {
namespace {

constexpr size_t AHEAD = ChunkReader::READ_AHEAD_CHUNKS;

std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 1024) & 0xFF);
    return out;
}

class ChunkReaderTest : public ::testing::Test {
protected:
    // A reader over a fresh file holding `content`.
    ChunkReader open(const std::string& content) {
        path = dir.path() / "file.bin";
        std::ofstream(path, std::ios::binary) << content;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return ChunkReader(fd, content.size());
    }

    static std::string text(ByteView data) { return std::string(data.begin(), data.end()); }
    static std::string chunkOf(const std::string& content, uint32_t index) {
        return content.substr(size_t{index} * CHUNK_SIZE, CHUNK_SIZE);
    }

    TempDir dir;
    std::filesystem::path path;
};

// Forward reads cross several read-ahead blocks; a short last chunk keeps its size.
TEST_F(ChunkReaderTest, EveryChunkInOrderIsTheFilesBytes) {
    const std::string content = pattern((2 * AHEAD + 3) * CHUNK_SIZE + 100);
    ChunkReader reader = open(content);
    ASSERT_EQ(reader.chunkCount(), 2 * AHEAD + 4);
    for (uint32_t i = 0; i < reader.chunkCount(); ++i) {
        ASSERT_EQ(text(reader.chunk(i)), chunkOf(content, i)) << "chunk " << i;
    }
    EXPECT_EQ(reader.chunk(reader.chunkCount() - 1).size(), 100u);
    EXPECT_TRUE(reader.chunk(reader.chunkCount()).empty());
}

// Resends and requests reach back behind the block, or jump ahead of it, between
// forward reads; every one gets its own chunk's bytes.
TEST_F(ChunkReaderTest, ResendsAndJumpsBetweenForwardReadsGetTheirOwnBytes) {
    const std::string content = pattern(3 * AHEAD * CHUNK_SIZE);
    ChunkReader reader = open(content);
    const uint32_t order[] = {0, 1, 2, 0, 3, 70, 1, 71, 5, 72, 191, 190, 0, 73, 64, 128, 2};
    for (uint32_t i : order) ASSERT_EQ(text(reader.chunk(i)), chunkOf(content, i)) << "chunk " << i;
}

TEST_F(ChunkReaderTest, FileThatShrankGivesNoChunkBeyondItsEnd) {
    const std::string content = pattern(4 * CHUNK_SIZE);
    ChunkReader reader = open(content);
    ASSERT_EQ(::truncate(path.c_str(), CHUNK_SIZE + CHUNK_SIZE / 2), 0);
    EXPECT_EQ(text(reader.chunk(0)), chunkOf(content, 0));
    EXPECT_TRUE(reader.chunk(1).empty());  // only half of it is left
    EXPECT_TRUE(reader.chunk(3).empty());
    EXPECT_EQ(text(reader.chunk(0)), chunkOf(content, 0));
}

TEST_F(ChunkReaderTest, EmptyFileHasNoChunks) {
    ChunkReader reader = open("");
    EXPECT_EQ(reader.chunkCount(), 0u);
    EXPECT_TRUE(reader.chunk(0).empty());
}

}  // namespace
}  // namespace pellar::server::testing
