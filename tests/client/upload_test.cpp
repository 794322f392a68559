// Uploading with "/send PATH": the start request and every chunk byte for byte, the
// sliding window and its acknowledgements, retransmission and giving up, and each way
// an upload ends before its first chunk.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "client_fixture.h"

namespace pellar::testing {
namespace {

// Big-endian, written out here rather than taken from the code under test.
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

Bytes join(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Contents in which every chunk differs from every other, so a chunk sent under the
// wrong index or cut at the wrong offset shows.
Bytes fileContents(size_t size, uint32_t seed = 1) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

std::string repeated(char c, size_t n) { return std::string(n, c); }

const std::string TIMEOUT_LINE = "\rTimeout detected, retransmitting window...\n> ";

// One upload as the peer sees it: the file it should carry, the identity the peer gave
// it, and the data of each chunk index received so far.
struct Upload {
    std::string name;
    Bytes file;
    std::string id;
    std::map<uint32_t, Bytes> received;

    uint32_t chunks() const { return static_cast<uint32_t>((file.size() + CHUNK_SIZE - 1) / CHUNK_SIZE); }

    // [65][index][id length][id][data] with the data cut from the file.
    Bytes chunkDatagram(uint32_t index) const {
        const size_t offset = size_t{index} * CHUNK_SIZE;
        const size_t length = std::min(CHUNK_SIZE, file.size() - offset);
        return join({Bytes{CMD_FILE_CHUNK}, be32(index), Bytes{static_cast<uint8_t>(id.size())}, asBytes(id),
                     ByteView(file).subspan(offset, length)});
    }

    Bytes reassembled() const {
        Bytes out;
        for (const auto& [index, data] : received) out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

class UploadTest : public ClientFixture {
protected:
    static Timings uploadTimings(Duration retransmitAfter = seconds(5)) {
        Timings t = quietTimings();
        t.keyExchangeTimeout = milliseconds(200);  // for the plain cases
        t.fileStartTimeout = seconds(2);
        t.retransmitAfter = retransmitAfter;
        t.progressInterval = seconds(60);
        return t;
    }

    std::filesystem::path writeFile(const std::string& relative, const Bytes& contents) {
        const auto path = workDir / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
        return path;
    }

    // The start request must be exactly [64][chunk count][name].
    void expectStartRequest(uint32_t count, std::string_view name) {
        auto got = peer.receive();
        ASSERT_TRUE(got) << "no start request for " << name;
        EXPECT_EQ(*got, join({Bytes{CMD_FILE_START}, be32(count), asBytes(name)}));
    }

    // Writes the file, types "/send PATH", takes the start request and answers with `id`.
    Upload begin(const std::string& relative, Bytes contents, std::string id, std::string_view name = {}) {
        Upload up{name.empty() ? std::filesystem::path(relative).filename().string() : std::string(name),
                  std::move(contents), std::move(id), {}};
        type("/send " + writeFile(relative, up.file).string());
        expectStartRequest(up.chunks(), up.name);
        peer.send(asBytes(up.id));
        return up;
    }

    // The next datagram, which must be a chunk of `up` equal byte for byte to what the
    // file holds at its index. Gives the index; nothing on silence or anything else.
    std::optional<uint32_t> takeChunk(Upload& up, Duration timeout = seconds(2)) {
        auto got = peer.receive(timeout);
        if (!got) return std::nullopt;
        if (got->size() < 6 || (*got)[0] != CMD_FILE_CHUNK) {
            ADD_FAILURE() << "expected a chunk, got " << got->size() << " bytes starting with "
                          << (got->empty() ? -1 : int{(*got)[0]});
            return std::nullopt;
        }
        const uint32_t index = readU32(*got, 1);
        if (index >= up.chunks()) {
            ADD_FAILURE() << "chunk index " << index << " beyond " << up.chunks() << " chunks";
            return std::nullopt;
        }
        EXPECT_EQ(*got, up.chunkDatagram(index)) << "chunk " << index;
        const size_t dataAt = 6 + size_t{(*got)[5]};
        if (dataAt <= got->size()) up.received.emplace(index, Bytes(got->begin() + dataAt, got->end()));
        return index;
    }

    void ack(uint32_t index) { peer.send(join({Bytes{CMD_FILE_ACK}, be32(index)})); }

    // Takes chunks and acknowledges each until every chunk has come once.
    void serveToEnd(Upload& up) {
        const TimePoint deadline = Clock::now() + seconds(5);
        for (int i = 0; i < 10000 && up.received.size() < up.chunks() && Clock::now() < deadline; ++i) {
            auto index = takeChunk(up, milliseconds(500));
            if (index) ack(*index);
        }
        EXPECT_EQ(up.received.size(), up.chunks()) << "chunks missing from " << up.name;
    }

    static std::string announcedLine(const Upload& up) {
        return "\rUploading '" + up.name + "' (" + std::to_string(up.chunks()) + " chunks) with ID: " + up.id + "\n> ";
    }
    static std::string completeLine(const Upload& up) { return "\rUpload complete for '" + up.name + "' ✅\n> "; }
};

// Sizes at the chunk boundaries, path forms, identity lengths, with and without encryption.
struct FileCase {
    const char* name;
    const char* path;  // under the work directory
    size_t size;
    const char* sentName;
    size_t idLength;
    bool encrypted;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class UploadFileTest : public UploadTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(UploadFileTest, SendsTheStartRequestAndEveryChunkByteForByte) {
    const FileCase& c = GetParam();
    connectAndRun(c.encrypted, uploadTimings());
    ASSERT_EQ(client->isEncrypted(), c.encrypted);

    Upload up = begin(c.path, fileContents(c.size), repeated('t', c.idLength));
    EXPECT_EQ(up.name, c.sentName);
    serveToEnd(up);
    EXPECT_EQ(up.reassembled(), up.file);
    ASSERT_TRUE(output.waitFor(completeLine(up))) << output.text();
    EXPECT_TRUE(peer.silentFor(milliseconds(100))) << "a datagram after the last chunk";
    EXPECT_EQ(output.count(announcedLine(up)), 1u) << output.text();
    EXPECT_LT(output.text().find(announcedLine(up)), output.text().find(completeLine(up)));
    EXPECT_EQ(output.count("Timeout detected"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UploadFileTest,
    ::testing::Values(FileCase{"EmptyFileHasNoChunk", "empty.bin", 0, "empty.bin", 36, true},
                      FileCase{"OneByte", "deep/er/one.bin", 1, "one.bin", 1, true},
                      FileCase{"ExactlyOneChunk", "a/full.bin", 1024, "full.bin", 36, true},
                      FileCase{"OneChunkAndOneByte", "a//b/./na\xc3\xafve.bin", 1025, "na\xc3\xafve.bin", 255, true},
                      FileCase{"ThreeChunksPlain", "plain.bin", 3000, "plain.bin", 36, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, WindowHoldsSixtyFourChunksAndMovesOnlyFromItsStart) {
    connectAndRun(true, uploadTimings());
    Upload up = begin("hundred.bin", fileContents(100 * CHUNK_SIZE - 7), "win");

    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(takeChunk(up), i);
    EXPECT_TRUE(peer.silentFor(milliseconds(150))) << "a chunk beyond the first window before any acknowledgement";

    // Acknowledgements past a gap record the chunks but leave the window where it is.
    ack(1);
    ack(2);
    EXPECT_TRUE(peer.silentFor(milliseconds(150))) << "the window moved without chunk 0";

    // Chunk 0 closes the gap: the window start moves by three and admits three.
    ack(0);
    for (uint32_t i = 64; i < 67; ++i) ASSERT_EQ(takeChunk(up), i);
    EXPECT_TRUE(peer.silentFor(milliseconds(150))) << "more than three chunks admitted";

    for (uint32_t i = 3; i < 67; ++i) ack(i);
    serveToEnd(up);
    EXPECT_EQ(up.reassembled(), up.file);
    EXPECT_TRUE(output.waitFor(completeLine(up))) << output.text();
}

TEST_F(UploadTest, RepeatedAcknowledgementOnlyKeepsTheServerAlive) {
    const Duration silence = milliseconds(200);
    connectAndRun(true, uploadTimings(silence));
    Upload up = begin("repeat.bin", fileContents(65 * CHUNK_SIZE + 100), "rep");

    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(takeChunk(up), i);
    ack(0);
    ASSERT_EQ(takeChunk(up), 64u);

    // The same acknowledgement every 50 ms for three silence limits: no chunk is
    // admitted and none is sent again.
    for (int r = 0; r < 12; ++r) {
        ack(0);
        auto got = peer.receive(milliseconds(50));
        EXPECT_FALSE(got) << "a datagram while repeated acknowledgements came (repeat " << r << ")";
    }
    EXPECT_EQ(output.count("Timeout detected"), 0u);

    // When they stop, the silence limit runs out: the unacknowledged chunks, not chunk 0.
    ASSERT_TRUE(output.waitFor(TIMEOUT_LINE, seconds(2)));
    for (uint32_t i = 1; i <= 64; ++i) ASSERT_EQ(takeChunk(up), i);

    for (uint32_t i = 1; i <= 64; ++i) ack(i);
    ASSERT_EQ(takeChunk(up), 65u);
    ack(65);
    EXPECT_TRUE(output.waitFor(completeLine(up))) << output.text();
    EXPECT_EQ(up.reassembled(), up.file);
}

TEST_F(UploadTest, SilentServerGetsFiveRetransmissionsThenTheUploadGivesUp) {
    const Duration silence = milliseconds(80);
    connectAndRun(true, uploadTimings(silence));
    Upload up = begin("silent.bin", fileContents(2500), "quiet");
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(takeChunk(up), i);
    ack(1);
    const TimePoint lastAck = Clock::now();

    const std::string giveUp = "\rUpload of 'silent.bin' failed: no acknowledgement from server.\n> ";
    std::vector<uint32_t> resent;
    std::optional<TimePoint> gaveUpAt;
    for (int i = 0; i < 200 && Clock::now() - lastAck < seconds(5); ++i) {
        if (auto index = takeChunk(up, milliseconds(20))) resent.push_back(*index);
        if (!gaveUpAt && output.count(giveUp) > 0) gaveUpAt = Clock::now();
        if (gaveUpAt && Clock::now() - *gaveUpAt > milliseconds(200)) break;
    }
    ASSERT_TRUE(gaveUpAt) << output.text();
    EXPECT_EQ(resent, (std::vector<uint32_t>{0, 2, 0, 2, 0, 2, 0, 2, 0, 2}));
    EXPECT_EQ(output.count(TIMEOUT_LINE), 5u);
    EXPECT_EQ(output.count(giveUp), 1u);
    EXPECT_GE(*gaveUpAt - lastAck, 6 * silence) << "gave up before the sixth silence";
    EXPECT_EQ(output.count("Upload complete"), 0u);

    // The lock is free again: the next upload starts and finishes.
    Upload next = begin("after.bin", fileContents(1500, 2), "next");
    serveToEnd(next);
    EXPECT_EQ(next.reassembled(), next.file);
    EXPECT_TRUE(output.waitFor(completeLine(next))) << output.text();
}

TEST_F(UploadTest, SecondSendWaitsUntilTheFirstCompletes) {
    connectAndRun(true, uploadTimings());
    Upload first{"first.bin", fileContents(2 * CHUNK_SIZE + 5, 3), "id-first", {}};
    Upload second{"second.bin", fileContents(700, 4), "id-second", {}};
    const auto firstPath = writeFile(first.name, first.file);
    const auto secondPath = writeFile(second.name, second.file);

    type("/send " + firstPath.string());
    expectStartRequest(3, first.name);
    type("/send " + secondPath.string());
    peer.send(asBytes(first.id));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(takeChunk(first), i);
    EXPECT_TRUE(peer.silentFor(milliseconds(200))) << "the second upload did not wait";

    for (uint32_t i = 0; i < 3; ++i) ack(i);
    ASSERT_TRUE(output.waitFor(completeLine(first))) << output.text();
    expectStartRequest(1, second.name);
    peer.send(asBytes(second.id));
    serveToEnd(second);
    ASSERT_TRUE(output.waitFor(completeLine(second))) << output.text();
    EXPECT_EQ(first.reassembled(), first.file);
    EXPECT_EQ(second.reassembled(), second.file);
    EXPECT_LT(output.text().find(completeLine(first)), output.text().find(announcedLine(second)));
}

// The server's answer to the start request ends the upload before any chunk; the
// lock is released, so the next "/send" starts.
struct StartFailure {
    const char* name;
    std::optional<std::string> reply;  // nothing: stay silent
    const char* line;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class UploadStartFailureTest : public UploadTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(UploadStartFailureTest, PrintsTheReasonAndSendsNoChunk) {
    Timings t = uploadTimings();
    t.fileStartTimeout = milliseconds(200);
    connectAndRun(true, t);
    const auto path = writeFile("refused.bin", fileContents(3000));
    const TimePoint typed = Clock::now();
    type("/send " + path.string());
    expectStartRequest(3, "refused.bin");
    if (GetParam().reply) peer.send(asBytes(*GetParam().reply));

    ASSERT_TRUE(output.waitFor(GetParam().line)) << output.text();
    if (!GetParam().reply) {
        EXPECT_GE(Clock::now() - typed, milliseconds(200));
    }
    EXPECT_TRUE(peer.silentFor(milliseconds(200))) << "a datagram after the upload ended";
    EXPECT_EQ(output.count("Uploading"), 0u);

    Upload next = begin("next.bin", fileContents(10), "ok");
    serveToEnd(next);
    EXPECT_TRUE(output.waitFor(completeLine(next))) << output.text();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UploadStartFailureTest,
    ::testing::Values(
        StartFailure{"NoReply", std::nullopt,
                     "\rServer did not respond to file transfer request: timeout waiting for response\n> "},
        StartFailure{"IdOf256Bytes", repeated('i', 256),
                     "\rServer sent an invalid transfer ID (256 bytes, at most 255).\n> "}),
    [](const auto& info) { return std::string(info.param.name); });

struct Unreadable {
    const char* name;
    const char* path;     // under the work directory, as typed
    bool makeDirectory;   // "target" is a directory, else a regular file
    const char* failing;  // the operation that fails
    const char* reason;
};

void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

class UploadUnreadableTest : public UploadTest, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UploadUnreadableTest, ReportsThePlatformErrorAndSendsNothing) {
    const Unreadable& c = GetParam();
    connectAndRun(true, uploadTimings());
    if (c.makeDirectory) {
        std::filesystem::create_directories(workDir / "target");
    } else {
        writeFile("target", fileContents(10));
    }
    const std::string path = workDir.string() + "/" + c.path;
    type("/send " + path);
    ASSERT_TRUE(output.waitFor("\rError reading file: " + std::string(c.failing) + " " + path + ": " + c.reason +
                               "\n> "))
        << output.text();
    EXPECT_TRUE(peer.silentFor(milliseconds(150))) << "a datagram for an unreadable file";
    EXPECT_EQ(output.count("Uploading"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UploadUnreadableTest,
    ::testing::Values(Unreadable{"Missing", "missing.bin", false, "open", "No such file or directory"},
                      Unreadable{"Directory", "target", true, "read", "Is a directory"},
                      Unreadable{"DirectoryWithTrailingSlash", "target/", true, "read", "Is a directory"},
                      Unreadable{"FileWithTrailingSlash", "target/", false, "open", "Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, AcknowledgementsFromBeforeTheUploadDoNotCount) {
    connectAndRun(true, uploadTimings());
    // Acknowledgements while no upload runs, then a text line: once it is shown, the
    // acknowledgements before it have been queued.
    for (uint32_t i = 0; i < 3; ++i) ack(i);
    peer.send(asBytes("marker"));
    ASSERT_TRUE(output.waitFor("\rmarker\n> "));

    const Bytes contents = fileContents(3000);
    const auto path = writeFile("stale.bin", contents);
    type("/send " + path.string());
    expectStartRequest(3, "stale.bin");
    // More of them while the start request waits for its answer.
    for (uint32_t i = 0; i < 3; ++i) ack(i);
    Upload up{"stale.bin", contents, "fresh", {}};
    peer.send(asBytes(up.id));

    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(takeChunk(up), i);
    EXPECT_TRUE(peer.silentFor(milliseconds(200)));
    EXPECT_EQ(output.count("Upload complete"), 0u) << "stale acknowledgements completed the upload";

    for (uint32_t i = 0; i < 3; ++i) ack(i);
    EXPECT_TRUE(output.waitFor(completeLine(up))) << output.text();
}

TEST_F(UploadTest, ProgressLineOnlyForAnUploadLongerThanTheInterval) {
    Timings t = uploadTimings();
    t.progressInterval = milliseconds(150);
    connectAndRun(true, t);

    Upload quick = begin("quick.bin", fileContents(3000, 5), "q");
    serveToEnd(quick);
    ASSERT_TRUE(output.waitFor(completeLine(quick))) << output.text();
    EXPECT_EQ(output.count("\rUploading... "), 0u) << output.text();

    // A third acknowledged, then half a second of silence: the progress line repeats the count.
    Upload slow = begin("slow.bin", fileContents(3000, 6), "s");
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(takeChunk(slow), i);
    ack(0);
    EXPECT_TRUE(peer.silentFor(milliseconds(500)));
    ack(1);
    ack(2);
    ASSERT_TRUE(output.waitFor(completeLine(slow))) << output.text();
    const size_t progressLines = output.count("\rUploading... ");
    EXPECT_GE(progressLines, 1u);
    EXPECT_LE(progressLines, 4u);
    EXPECT_EQ(output.count("\rUploading... 33% (1/3 chunks)"), progressLines) << output.text();
}

}  // namespace
}  // namespace pellar::testing
