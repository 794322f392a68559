/*
 * Checks the byte layouts the protocol builds and parses. A datagram is one command-code byte
 * followed by a payload. Each payload kind has a builder and a parser, and the parser returns
 * nothing for malformed input. Numbers are 4-byte big-endian (0x01020304 becomes 1,2,3,4), and
 * names carry either a one-byte length or a newline separator. Each test compares built bytes
 * against hand-written ones, then parses round trips and edge cases.
 */
#include "protocol/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/codes.h"

namespace pellar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Takes ints so that tests can write byte values such as 0xFF and 0x80 directly.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Copies a byte prefix and appends text, for layouts that are a binary header followed by a name.
Bytes concat(const Bytes& a, std::string_view text) {
    Bytes out = a;
    appendText(out, text);
    return out;
}

TEST(Datagram, CodeThenPayload) {
    // With no payload, the datagram is only the code byte. Payload bytes are copied unchanged,
    // including 0 and 0xFF.
    EXPECT_EQ(makeDatagram(CMD_HEARTBEAT), bytes({19}));
    EXPECT_EQ(makeDatagram(CMD_BROADCAST, asBytes("hi")), bytes({2, 'h', 'i'}));
    const Bytes payload = bytes({0, 0xFF, 0x80});
    EXPECT_EQ(makeDatagram(CMD_FILE_CHUNK, payload), bytes({65, 0, 0xFF, 0x80}));
}

TEST(PrivateMessage, LayoutAndParse) {
    // The layout is recipient, newline, message. Parsing splits at the first newline, so the
    // message may contain newlines. "bob\n" gives an empty message, and input with no newline, or
    // empty input, is refused.
    EXPECT_EQ(toText(privateMessagePayload("bob", "hi there")), "bob\nhi there");

    auto parsed = parsePrivateMessage(privateMessagePayload("bob", "line one\nline two"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->recipient, "bob");
    EXPECT_EQ(parsed->message, "line one\nline two");

    auto empty = parsePrivateMessage(asBytes("bob\n"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->recipient, "bob");
    EXPECT_EQ(empty->message, "");

    EXPECT_FALSE(parsePrivateMessage(asBytes("bob hi")));
    EXPECT_FALSE(parsePrivateMessage(ByteView{}));
}

TEST(FileStart, LayoutAndParse) {
    // A 4-byte count is followed by a name with no length or terminator, so the name runs to the
    // end of the payload. An empty name leaves just the 4 bytes.
    EXPECT_EQ(fileStartPayload(0x01020304, "a.txt"), concat(bytes({1, 2, 3, 4}), "a.txt"));
    EXPECT_EQ(fileStartPayload(0, ""), bytes({0, 0, 0, 0}));

    auto parsed = parseFileStart(fileStartPayload(0xFFFFFFFE, "name with spaces.bin"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->totalChunks, 0xFFFFFFFEu);
    EXPECT_EQ(parsed->filename, "name with spaces.bin");

    // 0,0,1,0 parses as 256, which shows the count is big-endian.
    auto bare = parseFileStart(bytes({0, 0, 1, 0}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->totalChunks, 256u);
    EXPECT_EQ(bare->filename, "");

    // Fewer than 4 bytes cannot hold the count.
    for (size_t n = 0; n < 4; ++n) {
        EXPECT_FALSE(parseFileStart(Bytes(n, 1))) << n << " bytes";
    }
}

// Parsed chunks point into the payload, so every parsed payload is kept in a variable.
TEST(UploadChunk, LayoutAndParse) {
    const Bytes data = bytes({0xAA, 0x00, 0xBB});
    // The layout is a 4-byte index, a one-byte identity length (3 here), the identity, then data
    // to the end. The 0x00 inside the data survives.
    EXPECT_EQ(uploadChunkPayload(0x00000102, "id7", data),
              bytes({0, 0, 1, 2, 3, 'i', 'd', '7', 0xAA, 0x00, 0xBB}));

    const Bytes payload = uploadChunkPayload(0xA1B2C3D4, "transfer-1", data);
    auto parsed = parseUploadChunk(payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->index, 0xA1B2C3D4u);
    EXPECT_EQ(parsed->transferId, "transfer-1");
    EXPECT_THAT(parsed->data, ElementsAreArray(data));

    // The longest identity the length byte can carry.
    const std::string longest(MAX_TRANSFER_ID, 'z');
    const Bytes bigPayload = uploadChunkPayload(1, longest, data);
    auto big = parseUploadChunk(bigPayload);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->transferId, longest);
    EXPECT_THAT(big->data, ElementsAreArray(data));

    // Identity running to the very end: no data.
    const Bytes noDataPayload = bytes({0, 0, 0, 9, 2, 'a', 'b'});
    auto noData = parseUploadChunk(noDataPayload);
    ASSERT_TRUE(noData);
    EXPECT_EQ(noData->transferId, "ab");
    EXPECT_TRUE(noData->data.empty());

    // Length 0 gives an empty identity, and the remaining 'x' is all data.
    const Bytes noIdPayload = bytes({0, 0, 0, 9, 0, 'x'});
    auto noId = parseUploadChunk(noIdPayload);
    ASSERT_TRUE(noId);
    EXPECT_EQ(noId->transferId, "");
    EXPECT_THAT(noId->data, ElementsAre('x'));
}

TEST(UploadChunk, RejectsShortOrOverrunningPayloads) {
    // The last case has length 255 with nothing after it, so the identity overruns the payload.
    const Bytes rejected[] = {
        {},
        bytes({0, 0, 0, 1}),              // no length byte
        bytes({0, 0, 0, 1, 1}),           // length byte, identity missing
        bytes({0, 0, 0, 1, 5, 'a', 'b'}),  // identity longer than what follows
        bytes({0, 0, 0, 1, 255}),
    };
    for (const auto& payload : rejected) {
        EXPECT_FALSE(parseUploadChunk(payload)) << ::testing::PrintToString(payload);
    }
}

TEST(UploadAck, ExactlyFiveBytes) {
    // An ack is code 66 plus a 4-byte index, exactly 5 bytes. The parser checks both the code and
    // the length. Index 0 parses as a present 0, which is distinct from a refusal.
    EXPECT_EQ(uploadAckDatagram(0xDEADBEEF), bytes({66, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(parseUploadAck(uploadAckDatagram(0)), 0u);
    EXPECT_EQ(parseUploadAck(uploadAckDatagram(0x01000000)), 0x01000000u);

    const Bytes rejected[] = {
        bytes({66, 0, 0, 1}),           // 4 bytes
        bytes({66, 0, 0, 0, 1, 0}),     // 6 bytes
        bytes({65, 0, 0, 0, 1}),        // another code
        bytes({}),
        bytes({66}),
    };
    for (const auto& d : rejected) EXPECT_FALSE(parseUploadAck(d)) << ::testing::PrintToString(d);
}

TEST(DownloadChunk, LayoutAndParse) {
    // A download chunk is an index followed by data with no length field. A full CHUNK_SIZE block
    // at an index with the top bit set round-trips, and 4 bytes alone give empty data.
    EXPECT_EQ(downloadChunkPayload(7, asBytes("xyz")), bytes({0, 0, 0, 7, 'x', 'y', 'z'}));

    const Bytes data(CHUNK_SIZE, 0x5A);
    const Bytes payload = downloadChunkPayload(0x80000001, data);
    auto parsed = parseDownloadChunk(payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->index, 0x80000001u);
    EXPECT_THAT(parsed->data, ElementsAreArray(data));

    const Bytes bare = bytes({0, 0, 0, 3});
    auto empty = parseDownloadChunk(bare);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->index, 3u);
    EXPECT_TRUE(empty->data.empty());

    for (size_t n = 0; n < 4; ++n) EXPECT_FALSE(parseDownloadChunk(Bytes(n, 0))) << n << " bytes";
}

TEST(NamedIndices, AckAndRequestLayouts) {
    // The layout is a length byte, the name, then one or more 4-byte indices. An ack carries one
    // index; a request carries many.
    EXPECT_EQ(downloadAckPayload("f.bin", 0x0A0B0C0D),
              bytes({5, 'f', '.', 'b', 'i', 'n', 0x0A, 0x0B, 0x0C, 0x0D}));
    const uint32_t indices[] = {1, 256, 0xFFFFFFFF};
    EXPECT_EQ(requestChunksPayload("ab", indices),
              bytes({2, 'a', 'b', 0, 0, 0, 1, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

    auto ack = parseNamedIndices(downloadAckPayload("report.pdf", 42));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->filename, "report.pdf");
    EXPECT_THAT(ack->indices, ElementsAre(42u));

    std::vector<uint32_t> many;
    // The largest request, with MAX_INDICES_PER_REQUEST indices and a MAX_DOWNLOAD_NAME name, must
    // still parse whole.
    for (uint32_t i = 0; i < MAX_INDICES_PER_REQUEST; ++i) many.push_back(i * 1000);
    const std::string longest(MAX_DOWNLOAD_NAME, 'n');
    auto request = parseNamedIndices(requestChunksPayload(longest, many));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->filename, longest);
    EXPECT_EQ(request->indices, many);
}

TEST(NamedIndices, RejectsMalformedPayloads) {
    // After the name, the rest must be a non-zero multiple of 4 bytes. Tails of 0, 3, 5 and 7
    // bytes fail, and {0} is an empty name with no index.
    const Bytes rejected[] = {
        {},
        bytes({3, 'a', 'b'}),                    // name longer than the payload
        bytes({200, 'a', 0, 0, 0, 1}),           // length byte beyond the payload
        bytes({2, 'a', 'b'}),                    // no index at all
        bytes({2, 'a', 'b', 0, 0, 1}),           // 3-byte tail
        bytes({2, 'a', 'b', 0, 0, 0, 1, 2}),     // index plus one stray byte
        bytes({2, 'a', 'b', 0, 0, 0, 1, 0, 0, 0}),  // index plus a ragged 3 bytes
        bytes({0}),
    };
    for (const auto& p : rejected) EXPECT_FALSE(parseNamedIndices(p)) << ::testing::PrintToString(p);

    // Length 0 means an empty name, and the next four bytes 0,0,0,5 are index 5.
    auto unnamed = parseNamedIndices(bytes({0, 0, 0, 0, 5}));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->filename, "");
    EXPECT_THAT(unnamed->indices, ElementsAre(5u));
}

}  // namespace
}  // namespace pellar
