/*
 * Checks DownloadState, which follows a download of a fixed number of chunks. accept takes a
 * download-chunk payload (a 4-byte index, then data), stores it once and returns its index, or
 * returns nullopt when it refuses the payload. missing, percent, complete and receivedCount report
 * progress. forEachChunk hands the stored chunks to a writer in index order and stops as soon as
 * the writer returns false. Payloads are built with downloadChunkPayload, so these tests use the
 * same layout as the protocol.
 */
#include "protocol/download_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a payload of a 4-byte big-endian index followed by data. For example, index 7 with "xyz"
// gives 0,0,0,7,'x','y','z'.
Bytes chunk(uint32_t index, std::string_view data) { return downloadChunkPayload(index, asBytes(data)); }

// The file as forEachChunk writes it.
std::string written(const DownloadState& s) {
    // Ends each chunk with '|' so that chunk boundaries and empty chunks show in the text: chunks
    // "zero", "first", "two" become "zero|first|two|". forEachChunk must return true here, since
    // the callback never stops it.
    std::string out;
    EXPECT_TRUE(s.forEachChunk([&](ByteView data) {
        out += toText(data);
        out += '|';
        return true;
    }));
    return out;
}

TEST(DownloadState, EmptyFileIsCompleteAtOnce) {
    // With zero chunks the download is complete and at 100% from the start, and every index, 0
    // included, is out of range.
    DownloadState s(0);
    EXPECT_TRUE(s.complete());
    EXPECT_EQ(s.percent(), 100u);
    EXPECT_THAT(s.missing(), IsEmpty());
    EXPECT_EQ(written(s), "");
    EXPECT_EQ(s.accept(chunk(0, "x")), std::nullopt);
    EXPECT_EQ(s.receivedCount(), 0u);
}

TEST(DownloadState, StoresEachChunkOnceAndKeepsTheFirstData) {
    DownloadState s(3);
    EXPECT_EQ(s.accept(chunk(1, "first")), 1u);
    // A repeated index is refused and the first data is kept, which is why written() later shows
    // "first" and not "second".
    EXPECT_EQ(s.accept(chunk(1, "second")), std::nullopt);
    EXPECT_EQ(s.receivedCount(), 1u);
    EXPECT_EQ(s.accept(chunk(0, "zero")), 0u);
    EXPECT_FALSE(s.complete());
    EXPECT_EQ(s.accept(chunk(2, "two")), 2u);
    EXPECT_TRUE(s.complete());
    EXPECT_EQ(s.receivedCount(), 3u);
    EXPECT_EQ(written(s), "zero|first|two|");
}

TEST(DownloadState, IgnoresOutOfRangeAndShortPayloads) {
    DownloadState s(4);
    // Index 4 is one past the last of four chunks. 0xFFFFFFFF checks that a very large index does
    // not wrap into range.
    EXPECT_EQ(s.accept(chunk(4, "past the end")), std::nullopt);
    EXPECT_EQ(s.accept(chunk(0xFFFFFFFF, "far past")), std::nullopt);
    // Payloads of 0 to 3 bytes are too short to hold the 4-byte index.
    for (size_t n = 0; n < 4; ++n) EXPECT_EQ(s.accept(Bytes(n, 0)), std::nullopt) << n << " bytes";
    EXPECT_EQ(s.receivedCount(), 0u);
    EXPECT_THAT(s.missing(), ElementsAre(0u, 1u, 2u, 3u));

    // Four bytes are a whole chunk: an index with no data.
    EXPECT_EQ(s.accept(Bytes{0, 0, 0, 3}), 3u);
    EXPECT_EQ(s.receivedCount(), 1u);
    std::vector<size_t> sizes;
    // forEachChunk visits only stored chunks, so the single empty chunk 3 yields one size of 0.
    s.forEachChunk([&](ByteView data) {
        sizes.push_back(data.size());
        return true;
    });
    EXPECT_THAT(sizes, ElementsAre(0u));
}

TEST(DownloadState, MissingIsAscendingAndWritingSkipsGaps) {
    DownloadState s(10);
    // Chunks arrive out of order. missing still lists the gaps in ascending order, and writing
    // passes over the gaps without an entry for them.
    for (uint32_t i : {7u, 2u, 5u, 9u}) ASSERT_EQ(s.accept(chunk(i, std::to_string(i))), i);
    EXPECT_THAT(s.missing(), ElementsAre(0u, 1u, 3u, 4u, 6u, 8u));
    EXPECT_EQ(written(s), "2|5|7|9|");
}

TEST(DownloadState, EveryChunkComesBackByteForByte) {
    // Enough data to span many allocations, in every size from empty to far beyond
    // a chunk, arriving out of order.
    constexpr uint32_t TOTAL = 700;
    auto dataFor = [](uint32_t i) {
        // Sizes: every multiple of 7 is empty, chunk 352 is 300000 bytes, chunk 353 is 70000, and
        // all others are CHUNK_SIZE minus 0 to 4. Byte k of chunk i is (i*31+k) mod 256, so data
        // that is misplaced or shifted does not compare equal.
        size_t size = i % 7 == 0 ? 0 : (i == 352 ? 300'000 : (i == 353 ? 70'000 : CHUNK_SIZE - i % 5));
        std::string data(size, '\0');
        for (size_t k = 0; k < size; ++k) data[k] = static_cast<char>((i * 31 + k) & 0xFF);
        return data;
    };
    DownloadState s(TOTAL);
    for (uint32_t step = 0; step < TOTAL; ++step) {
        // Because 389 and 700 share no factor, step*389 mod 700 runs through every index once.
        // Steps 0, 1, 2 give 0, 389, 78.
        const uint32_t i = (step * 389) % TOTAL;  // 389 is prime to 700: each index once
        ASSERT_EQ(s.accept(chunk(i, dataFor(i))), i);
    }
    ASSERT_TRUE(s.complete());
    // next must match each chunk's index in turn and must reach exactly 700.
    uint32_t next = 0;
    s.forEachChunk([&](ByteView data) {
        EXPECT_EQ(toText(data), dataFor(next)) << "chunk " << next;
        ++next;
        return true;
    });
    EXPECT_EQ(next, TOTAL);
}

TEST(DownloadState, WritingStopsAtTheFirstFailure) {
    DownloadState s(4);
    // Stores the one-letter chunks "a", "b", "c", "d".
    for (uint32_t i = 0; i < 4; ++i) s.accept(chunk(i, std::string(1, static_cast<char>('a' + i))));
    std::string seen;
    // After the second chunk, seen.size() is 2, so the callback returns false. forEachChunk then
    // returns false without visiting "c".
    bool finished = s.forEachChunk([&](ByteView data) {
        seen += toText(data);
        return seen.size() < 2;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, "ab");
}

TEST(DownloadState, PercentRoundsDown) {
    DownloadState s(3);
    EXPECT_EQ(s.percent(), 0u);
    s.accept(chunk(0, ""));
    // Percent is received*100/total rounded down: 1 of 3 gives 33, 2 of 3 gives 66.
    EXPECT_EQ(s.percent(), 33u);
    s.accept(chunk(1, ""));
    EXPECT_EQ(s.percent(), 66u);
    s.accept(chunk(2, ""));
    EXPECT_EQ(s.percent(), 100u);

    DownloadState big(1'000'000);
    for (uint32_t i = 0; i < 9'999; ++i) big.accept(chunk(i, ""));
    // 9999 of 1,000,000 chunks is 0.9999%, which gives 0. One more chunk makes exactly 1%, and
    // index 999999 counts the same as any other chunk.
    EXPECT_EQ(big.percent(), 0u);
    big.accept(chunk(999'999, ""));
    EXPECT_EQ(big.percent(), 1u);
}

}  // namespace
}  // namespace pellar
