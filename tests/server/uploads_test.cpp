/*
 * Tests of Uploads in a temporary directory with an incoming folder and a files folder, a limit of
 * ten chunks' bytes and a 10 s idle timeout. Every test drives start and chunk with one fixed
 * clock value and then checks the disk: a transfer writes only into the incoming folder, and the
 * finished file appears in the files folder only when its last chunk arrives.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "protocol/codes.h"
#include "server/server.h"
#include "server/uploads.h"
#include "temp_dir.h"
#include "test_client.h"

namespace pellar::server {
namespace {

using testing::TempDir;

class UploadsTest : public ::testing::Test {
protected:
    // Both folders must exist before Uploads is built over them.
    UploadsTest() {
        std::filesystem::create_directories(incomingFolder(dir_.path()));
        std::filesystem::create_directories(filesFolder(dir_.path()));
        uploads_ = std::make_unique<Uploads>(incomingFolder(dir_.path()), filesFolder(dir_.path()),
                                             UploadLimits{10 * CHUNK_SIZE, seconds(10)}, 5);
    }

    // Returns an empty identity on failure, after recording the error message.
    std::string startOk(uint64_t owner, const std::string& name, uint32_t chunks) {
        auto s = uploads_->start(owner, name, chunks, now_);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
        return s.ok() ? s.value().transferId : "";
    }

    Uploads::ChunkOutcome chunk(uint64_t owner, const std::string& id, uint32_t index, ByteView data) {
        return uploads_->chunk(owner, UploadChunk{index, id, data}, now_);
    }

    // Reads the stored file whole as bytes; a missing file reads as empty.
    std::string stored(const std::string& name) {
        std::ifstream in(filesFolder(dir_.path()) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& name) { return std::filesystem::exists(filesFolder(dir_.path()) / name); }
    // Counts the entries in the incoming folder, one per temporary file.
    size_t incomingCount() {
        auto it = std::filesystem::directory_iterator(incomingFolder(dir_.path()));
        return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
    }

    TempDir dir_;
    // now_ is fixed for the whole test, so expiry checks use exact offsets from it.
    TimePoint now_ = Clock::now();
    std::unique_ptr<Uploads> uploads_;
};

// Test names carry "server" so that the suite can be picked with ctest -R server.
using serverUploads = UploadsTest;

TEST_F(serverUploads, ChunksInAnyOrderWithRepeatsMakeTheFileOnlyWhenAllAreIn) {
    // Three full chunks plus 17 bytes need 4 chunks, the last holding 17 bytes.
    Bytes data = testing::patternBytes(3 * CHUNK_SIZE + 17, 9);
    std::string id = startOk(1, "out.bin", 4);
    auto part = [&](uint32_t i) {
        size_t off = i * CHUNK_SIZE;
        return ByteView(data).subspan(off, std::min(CHUNK_SIZE, data.size() - off));
    };
    // Out of order and with a repeat, each chunk is acknowledged with its index, but nothing
    // completes and the file is not yet stored.
    for (uint32_t i : {3u, 1u, 1u, 0u}) {
        auto out = chunk(1, id, i, part(i));
        EXPECT_EQ(out.ack, i);
        EXPECT_FALSE(out.completed);
        EXPECT_FALSE(exists("out.bin")) << "visible before the last chunk";
    }
    // Chunk 2 is the last one missing, so it completes the upload, the incoming folder empties and
    // no transfer stays active.
    auto last = chunk(1, id, 2, part(2));
    EXPECT_EQ(last.ack, 2u);
    ASSERT_TRUE(last.completed);
    EXPECT_EQ(last.completed->bytes, data.size());
    EXPECT_EQ(stored("out.bin"), toText(data));
    EXPECT_EQ(incomingCount(), 0u);
    EXPECT_EQ(uploads_->active(), 0u);
    // Repeats after the end are still acknowledged, so the client can finish.
    EXPECT_EQ(chunk(1, id, 0, part(0)).ack, 0u);
    // Index 4 is past the count of 4, so it is not acknowledged even after completion.
    EXPECT_FALSE(chunk(1, id, 4, part(0)).ack);
}

TEST_F(serverUploads, MalformedOrForeignChunksGetNoAck) {
    std::string id = startOk(1, "f", 2);
    Bytes full(CHUNK_SIZE, 'x');
    Bytes shortChunk(10, 'x');
    Bytes tooLong(CHUNK_SIZE + 1, 'x');
    // Of two chunks only index 1 may be shorter than CHUNK_SIZE; empty, overlong, out-of-range,
    // other-owner and unknown-identity chunks all get no acknowledgement.
    EXPECT_FALSE(chunk(1, id, 0, shortChunk).ack) << "a short chunk that is not the last";
    EXPECT_FALSE(chunk(1, id, 1, tooLong).ack);
    EXPECT_FALSE(chunk(1, id, 1, {}).ack);
    EXPECT_FALSE(chunk(1, id, 2, full).ack) << "index past the count";
    EXPECT_FALSE(chunk(2, id, 0, full).ack) << "another session's transfer";
    EXPECT_FALSE(chunk(1, "up-unknown", 0, full).ack);
    EXPECT_EQ(chunk(1, id, 1, shortChunk).ack, 1u);  // the last may be short
}

TEST_F(serverUploads, StartsOverTheLimitAreRefused) {
    // Ten chunks can hold at most 10*CHUNK_SIZE bytes, the limit itself; eleven hold at least one
    // byte more, and the largest count is refused too.
    EXPECT_TRUE(uploads_->start(1, "ok", 10, now_).ok());   // up to 10 KiB fits
    auto big = uploads_->start(1, "big", 11, now_);       // at least 10 KiB + 1
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message().find("limit"), std::string::npos);
    EXPECT_FALSE(uploads_->start(1, "huge", UINT32_MAX, now_).ok());
}

TEST_F(serverUploads, AZeroChunkUploadCompletesAtOnce) {
    // With zero chunks, start itself completes and stores an empty file.
    auto s = uploads_->start(1, "empty", 0, now_);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.value().completed);
    EXPECT_TRUE(exists("empty"));
    EXPECT_EQ(stored("empty"), "");
    EXPECT_EQ(uploads_->active(), 0u);
}

TEST_F(serverUploads, ARepeatedStartBeforeAnyChunkIsTheSameTransfer) {
    // The same owner, name and count before any chunk give back the same identity, another owner
    // gets a new one, and identities begin with "up-".
    std::string a = startOk(1, "f", 2);
    EXPECT_EQ(startOk(1, "f", 2), a);
    EXPECT_NE(startOk(2, "f", 2), a);
    EXPECT_EQ(a.rfind("up-", 0), 0u);
}

TEST_F(serverUploads, IdleAndOrphanedTransfersAreDroppedWithTheirTemporaryFiles) {
    std::string a = startOk(1, "a", 2);
    startOk(2, "b", 2);
    chunk(1, a, 0, Bytes(CHUNK_SIZE, 'x'));
    // Both transfers hold a temporary file, b's even without a chunk.
    EXPECT_EQ(incomingCount(), 2u);
    uploads_->dropOwner(2);
    EXPECT_EQ(incomingCount(), 1u);
    // a was last active at now_, so at +10 s it is not yet idle past the timeout and at +11 s it
    // is dropped, its file removed, nothing stored, and later chunks unacknowledged.
    EXPECT_TRUE(uploads_->expire(now_ + seconds(10)).empty());
    auto dropped = uploads_->expire(now_ + seconds(11));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].name, "a");
    EXPECT_EQ(incomingCount(), 0u);
    EXPECT_FALSE(exists("a"));
    EXPECT_FALSE(chunk(1, a, 1, Bytes(5, 'x')).ack);
}

TEST_F(serverUploads, ANewUploadReplacesAStoredFileWhole) {
    std::string first = startOk(1, "doc", 1);
    chunk(1, first, 0, asBytes("old contents"));
    // The second start leaves the stored file in place until the new upload completes, which then
    // replaces it whole.
    std::string second = startOk(1, "doc", 1);
    EXPECT_EQ(stored("doc"), "old contents");
    chunk(1, second, 0, asBytes("new"));
    EXPECT_EQ(stored("doc"), "new");
}

}  // namespace
}  // namespace pellar::server
