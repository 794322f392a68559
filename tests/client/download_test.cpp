// Downloads: what the client sends back for every chunk, when it asks again, what it
// refuses, and what ends up in the downloads folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace pellar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Short listen periods so that a request pass comes within a test's patience.
Timings downloadTimings() {
    Timings t = quietTimings();
    t.listenPeriod = milliseconds(150);
    t.requestGap = milliseconds(10);
    t.downloadPoll = milliseconds(5);
    t.progressInterval = seconds(600);
    t.chunkQueueRoomWait = milliseconds(20);
    return t;
}

// A datagram of the client's as it must look, built by hand: code, name length,
// name, then each index as four big-endian bytes.
Bytes namedIndicesDatagram(uint8_t code, std::string_view name, const std::vector<uint32_t>& indices) {
    std::string out;
    out += static_cast<char>(code);
    out += static_cast<char>(name.size());
    out += name;
    for (uint32_t i : indices) {
        for (int shift : {24, 16, 8, 0}) out += static_cast<char>((i >> shift) & 0xFF);
    }
    return toBytes(out);
}

Bytes ackDatagram(std::string_view name, uint32_t index) { return namedIndicesDatagram(CMD_FILE_ACK, name, {index}); }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Names in a folder; nothing when it does not exist.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

class DownloadTest : public ClientFixture {
protected:
    void start(Timings t = downloadTimings()) { connectAndRun(true, t); }

    void announce(uint32_t count, std::string_view name) { peer.send(CMD_FILE_START, fileStartPayload(count, name)); }
    void sendChunk(uint32_t index, std::string_view data) {
        peer.send(CMD_FILE_CHUNK, downloadChunkPayload(index, asBytes(data)));
    }

    fs::path downloads() const { return workDir / "downloads"; }
    // The path as the client prints it.
    std::string shownPath(std::string_view local) const { return downloads().string() + "/" + std::string(local); }

    std::string incomingLine(std::string_view name, uint32_t count) const {
        return "\rIncoming file from server: '" + std::string(name) + "' (" + std::to_string(count) +
               " chunks). Receiving...\n> ";
    }
    std::string completeLines(std::string_view name, std::string_view local) const {
        return "\n\rDownload complete for '" + std::string(name) + "'. Assembling file...\n> \rSuccessfully saved file to " +
               shownPath(local) + " ✅\n> ";
    }
    std::string savedLine(std::string_view local) const {
        return "\rSuccessfully saved file to " + shownPath(local) + " ✅\n> ";
    }

    // Every datagram from the client until it has said nothing for `quiet`.
    std::vector<Bytes> drain(Duration quiet = milliseconds(100)) {
        std::vector<Bytes> out;
        const TimePoint limit = Clock::now() + seconds(5);
        for (int i = 0; i < 10000 && Clock::now() < limit; ++i) {
            auto got = peer.receive(quiet);
            if (!got) break;
            out.push_back(std::move(*got));
        }
        return out;
    }

    static std::vector<Bytes> withCode(const std::vector<Bytes>& datagrams, uint8_t code) {
        std::vector<Bytes> out;
        for (const auto& d : datagrams) {
            if (!d.empty() && d[0] == code) out.push_back(d);
        }
        return out;
    }
};

// All chunks in the first period, out of order: one acknowledgement per chunk naming
// the file as announced, no request, and the file under its last element.
TEST_F(DownloadTest, AcknowledgesEveryChunkAndSavesUnderTheLastElement) {
    start();
    const std::string name = "dir/sub/naïve report.bin";
    announce(3, name);
    sendChunk(0, "alpha-");
    sendChunk(2, "-gamma");
    sendChunk(1, "beta");

    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram(name, 0));
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram(name, 2));
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram(name, 1));
    ASSERT_TRUE(output.waitFor(savedLine("naïve report.bin"))) << output.text();

    EXPECT_THAT(drain(), ::testing::IsEmpty()) << "nothing after the last acknowledgement";
    const std::string text = output.text();
    EXPECT_NE(text.find(incomingLine(name, 3) + completeLines(name, "naïve report.bin")), std::string::npos) << text;
    EXPECT_EQ(text.find("Requesting"), std::string::npos);
    EXPECT_EQ(readFile(downloads() / "naïve report.bin"), "alpha-beta-gamma");
    EXPECT_THAT(entries(downloads()), ElementsAre("naïve report.bin"));
}

// A file of more chunks than one write takes, sent as a server would, a window of
// chunks at a time: every byte lands in place.
TEST_F(DownloadTest, ManyChunksOfMixedSizesAreSavedInOrder) {
    Timings t = downloadTimings();
    t.listenPeriod = seconds(10);
    start(t);
    constexpr uint32_t COUNT = 1500;
    constexpr uint32_t WINDOW = 100;
    std::string expected;
    announce(COUNT, "big/mixed.bin");
    for (uint32_t from = 0; from < COUNT; from += WINDOW) {
        const uint32_t to = std::min(COUNT, from + WINDOW);
        for (uint32_t i = from; i < to; ++i) {
            std::string data(1 + (i * 7919u) % 1024u, static_cast<char>('A' + i % 26));
            data[0] = static_cast<char>(i);
            expected += data;
            sendChunk(i, data);
        }
        for (uint32_t i = from; i < to; ++i) {
            ASSERT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram("big/mixed.bin", i)) << "chunk " << i;
        }
    }
    ASSERT_TRUE(output.waitFor(savedLine("mixed.bin"), seconds(5))) << output.text();
    const std::string file = readFile(downloads() / "mixed.bin");
    EXPECT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected) << "the saved file differs from the chunks in order";
}

// The longest name and the largest count are taken; the acknowledgement carries a
// length byte of 255 and the index in big-endian order.
TEST_F(DownloadTest, LongestNameAndLargestCountAreAccepted) {
    start();
    const std::string name(255, 'n');
    announce(1048576, name);
    sendChunk(1048575, "last");
    const Bytes expected = toBytes("\x42\xFF" + name + "\x00\x0F\xFF\xFF"s);
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), expected);
    EXPECT_TRUE(output.waitFor(incomingLine(name, 1048576)));
}

TEST_F(DownloadTest, ZeroChunksGiveAnEmptyFileAtOnce) {
    start();
    announce(0, "empty.txt");
    ASSERT_TRUE(output.waitFor(savedLine("empty.txt"))) << output.text();
    const std::string text = output.text();
    EXPECT_EQ(text.substr(text.find("\rIncoming")), incomingLine("empty.txt", 0) + completeLines("empty.txt", "empty.txt"));
    EXPECT_TRUE(fs::is_regular_file(downloads() / "empty.txt"));
    EXPECT_EQ(fs::file_size(downloads() / "empty.txt"), 0u);
    EXPECT_THAT(drain(), ::testing::IsEmpty());
}

// Chunks that must not be stored or acknowledged, sent among good ones: the
// acknowledgements are exactly the expected ones, in order, and the file shows
// which data was kept.
struct IntakeCase {
    const char* name;
    uint32_t count;
    std::vector<Bytes> payloads;  // chunk payloads as sent: index, then data
    std::vector<uint32_t> acks;
    std::string file;
};

Bytes chunkPayload(uint32_t index, std::string_view data) { return downloadChunkPayload(index, asBytes(data)); }

class ChunkIntakeTest : public DownloadTest, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(ChunkIntakeTest, AcknowledgesOnlyNewChunksInRange) {
    start();
    const IntakeCase& c = GetParam();
    announce(c.count, "intake.bin");
    for (const Bytes& p : c.payloads) peer.send(CMD_FILE_CHUNK, p);
    ASSERT_TRUE(output.waitFor(savedLine("intake.bin"))) << output.text();

    std::vector<Bytes> expected;
    for (uint32_t i : c.acks) expected.push_back(ackDatagram("intake.bin", i));
    EXPECT_THAT(drain(), ElementsAreArray(expected));
    EXPECT_EQ(readFile(downloads() / "intake.bin"), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkIntakeTest,
    ::testing::Values(
        IntakeCase{"RepeatKeepsFirstData", 2,
                   {chunkPayload(0, "first"), chunkPayload(0, "second"), chunkPayload(1, "!")},
                   {0, 1},
                   "first!"},
        IntakeCase{"IndexEqualToCountIgnored", 2,
                   {chunkPayload(2, "beyond"), chunkPayload(1, "b"), chunkPayload(0, "a")},
                   {1, 0},
                   "ab"},
        IntakeCase{"IndexOnlyDatagramDropped", 1,
                   {Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 0, 'q'}},
                   {0},
                   "q"}),
    [](const auto& info) { return std::string(info.param.name); });

// One chunk held back: after the first listen period the client asks for exactly
// that one, then finishes when it comes.
TEST_F(DownloadTest, WithheldChunkIsRequestedAfterTheFirstPeriod) {
    start();
    const std::string name = "files/three.bin";
    const TimePoint announced = Clock::now();
    announce(3, name);
    sendChunk(0, "A");
    sendChunk(2, "C");

    auto request = peer.receiveCode(CMD_FILE_REQUEST_CHUNKS, seconds(2));
    const Duration waited = Clock::now() - announced;
    EXPECT_EQ(request, namedIndicesDatagram(CMD_FILE_REQUEST_CHUNKS, name, {1}));
    EXPECT_GE(waited, downloadTimings().listenPeriod);
    EXPECT_TRUE(output.waitFor("\rRequesting 1 missing chunks (attempt 1/5)...\n> "));

    sendChunk(1, "B");
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram(name, 1));
    ASSERT_TRUE(output.waitFor(savedLine("three.bin"))) << output.text();
    EXPECT_EQ(readFile(downloads() / "three.bin"), "ABC");
    EXPECT_EQ(output.count("Requesting"), 1u);
    EXPECT_THAT(withCode(drain(), CMD_FILE_REQUEST_CHUNKS), ::testing::IsEmpty());
}

// 251 missing chunks: one request of 250 indices, then, a request gap later, one of 1.
TEST_F(DownloadTest, MissingChunksAreRequestedTwoHundredFiftyAtATime) {
    Timings t = downloadTimings();
    t.listenPeriod = milliseconds(100);
    t.requestGap = milliseconds(120);
    start(t);
    const std::string name = "a/many.bin";
    announce(251, name);

    auto first = peer.receiveCode(CMD_FILE_REQUEST_CHUNKS, seconds(2));
    const TimePoint firstAt = Clock::now();
    auto second = peer.receiveCode(CMD_FILE_REQUEST_CHUNKS, seconds(2));
    const Duration gap = Clock::now() - firstAt;
    ASSERT_TRUE(first && second);

    std::vector<uint32_t> firstIndices(250);
    for (uint32_t i = 0; i < 250; ++i) firstIndices[i] = i;
    EXPECT_EQ(*first, namedIndicesDatagram(CMD_FILE_REQUEST_CHUNKS, name, firstIndices));
    EXPECT_EQ(*second, namedIndicesDatagram(CMD_FILE_REQUEST_CHUNKS, name, {250}));
    EXPECT_GE(gap, milliseconds(90));
    EXPECT_LT(gap, milliseconds(1000));
    EXPECT_TRUE(output.waitFor("\rRequesting 251 missing chunks (attempt 1/5)...\n> "));
}

// Five periods without the missing chunks: five request passes, the failure line,
// the received chunks in index order in a .part file, and the file already there
// left as it was.
TEST_F(DownloadTest, FiveFailedPeriodsKeepPartialDataBesideTheExistingFile) {
    Timings t = downloadTimings();
    t.listenPeriod = milliseconds(60);
    t.requestGap = milliseconds(5);
    start(t);
    fs::create_directories(downloads());
    writeFile(downloads() / "data.bin", "precious");

    announce(4, "data.bin");
    sendChunk(2, "cc");
    sendChunk(0, "aa");
    const std::string failure = "\n\rDownload for 'data.bin' failed. Missing 2 chunks. File is corrupt.\n> \rPartial data saved to " +
                                shownPath("data.bin") + ".part\n> ";
    ASSERT_TRUE(output.waitFor(failure, seconds(5))) << output.text();

    const std::vector<Bytes> sent = drain();
    EXPECT_THAT(withCode(sent, CMD_FILE_ACK), ElementsAre(ackDatagram("data.bin", 2), ackDatagram("data.bin", 0)));
    const Bytes request = namedIndicesDatagram(CMD_FILE_REQUEST_CHUNKS, "data.bin", {1, 3});
    EXPECT_THAT(withCode(sent, CMD_FILE_REQUEST_CHUNKS), ElementsAre(request, request, request, request, request));

    const std::string text = output.text();
    size_t at = 0;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const std::string line = "\rRequesting 2 missing chunks (attempt " + std::to_string(attempt) + "/5)...\n> ";
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "attempt " << attempt << " in order\n" << text;
        at = found + line.size();
    }
    EXPECT_EQ(text.find(failure), at) << text;
    EXPECT_EQ(text.find("attempt 6"), std::string::npos);

    EXPECT_EQ(readFile(downloads() / "data.bin.part"), "aacc");
    EXPECT_EQ(readFile(downloads() / "data.bin"), "precious");
    EXPECT_THAT(entries(downloads()), UnorderedElementsAre("data.bin", "data.bin.part"));
}

// A symbolic link where the file goes, pointing out of the downloads folder: the
// link is replaced by the file and its target is untouched, for a whole file and for
// a partial one.
struct LinkCase {
    const char* name;
    bool complete;
    const char* linkName;
};

class DownloadLinkTest : public DownloadTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DownloadLinkTest, LinkIsReplacedNotFollowed) {
    Timings t = downloadTimings();
    t.listenPeriod = milliseconds(40);
    t.requestGap = milliseconds(2);
    start(t);
    fs::create_directories(downloads());
    const fs::path outside = workDir / "outside.txt";
    writeFile(outside, "keep me");
    const fs::path link = downloads() / GetParam().linkName;
    fs::create_symlink(outside, link);

    announce(GetParam().complete ? 1 : 2, "link.txt");
    sendChunk(0, "downloaded");
    ASSERT_TRUE(output.waitFor(GetParam().complete ? savedLine("link.txt") : "\rPartial data saved to ", seconds(3)))
        << output.text();

    EXPECT_EQ(readFile(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(readFile(link), "downloaded");
}

INSTANTIATE_TEST_SUITE_P(Files, DownloadLinkTest,
                         ::testing::Values(LinkCase{"Whole", true, "link.txt"},
                                           LinkCase{"Partial", false, "link.txt.part"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, FileThatCannotBeCreatedIsReported) {
    start();
    writeFile(downloads(), "a file where the folder should be");
    announce(0, "x.bin");
    ASSERT_TRUE(output.waitFor("\rError creating file: ")) << output.text();
    const std::string text = output.text();
    EXPECT_NE(text.find("\rDownload complete for 'x.bin'. Assembling file...\n> \rError creating file: open " +
                        downloads().string() + ": Not a directory\n> "),
              std::string::npos)
        << text;
    EXPECT_EQ(readFile(downloads()), "a file where the folder should be");
}

// Announcements the client refuses: one line each, nothing registered, so the chunk
// that follows is not acknowledged and nothing is written.
struct RefusalCase {
    const char* name;
    uint32_t count;
    std::string filename;
    std::string line;
};

class RefusalTest : public DownloadTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithOneLineAndRegistersNothing) {
    start();
    const RefusalCase& c = GetParam();
    announce(c.count, c.filename);
    ASSERT_TRUE(output.waitFor(c.line)) << output.text();
    sendChunk(0, "x");
    EXPECT_TRUE(peer.silentFor(milliseconds(150))) << "a chunk was acknowledged";
    EXPECT_EQ(output.count("Incoming file"), 0u);
    EXPECT_EQ(output.count(c.line), 1u);
    EXPECT_THAT(entries(downloads()), ::testing::IsEmpty());
}

RefusalCase unusable(const char* caseName, std::string filename) {
    return {caseName, 1, filename, "\rRefusing download: '" + filename + "' is not a usable file name.\n> "};
}

INSTANTIATE_TEST_SUITE_P(
    Announcements, RefusalTest,
    ::testing::Values(
        RefusalCase{"NameOf256Bytes", 1, std::string(256, 'x'),
                    "\rRefusing download: file name longer than 255 bytes.\n> "},
        RefusalCase{"OneChunkOverTheLimit", 1048577, "big.bin",
                    "\rRefusing download of 'big.bin': 1048577 chunks is more than the limit of 1048576.\n> "},
        RefusalCase{"LargestCount", 4294967295u, "huge.bin",
                    "\rRefusing download of 'huge.bin': 4294967295 chunks is more than the limit of 1048576.\n> "},
        unusable("Empty", ""), unusable("Root", "/"), unusable("OnlySeparators", "///"), unusable("Dot", "."),
        unusable("DotDot", ".."), unusable("EndsInDotDot", "dir/.."), unusable("EndsInDotDotSlash", "dir/../"),
        unusable("NulByte", "a\0b.txt"s)),
    [](const auto& info) { return std::string(info.param.name); });

// A second announcement of a name still downloading takes over: the first task stops
// at once, asks for nothing more and writes nothing.
TEST_F(DownloadTest, SecondAnnouncementOfTheSameNameReplacesTheFirst) {
    Timings t = downloadTimings();
    t.listenPeriod = milliseconds(100);
    t.requestGap = milliseconds(150);
    start(t);
    announce(600, "same.bin");  // 599 missing: three request datagrams per pass
    sendChunk(0, "old");
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram("same.bin", 0));
    auto firstRequest = peer.receiveCode(CMD_FILE_REQUEST_CHUNKS, seconds(2));
    ASSERT_TRUE(firstRequest);

    announce(1, "same.bin");
    sendChunk(0, "new");
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram("same.bin", 0));
    ASSERT_TRUE(output.waitFor(savedLine("same.bin"))) << output.text();

    // Past the first task's request gap and next period.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_THAT(withCode(drain(), CMD_FILE_REQUEST_CHUNKS), ::testing::IsEmpty()) << "the replaced download asked again";
    EXPECT_EQ(readFile(downloads() / "same.bin"), "new");
    EXPECT_THAT(entries(downloads()), ElementsAre("same.bin"));
    EXPECT_EQ(output.count(incomingLine("same.bin", 1)), 1u);
    EXPECT_EQ(output.count("Download complete"), 1u);
    EXPECT_EQ(output.count("failed"), 0u);
    EXPECT_EQ(output.count("Requesting"), 1u);
}

// Four downloads at once: a fifth new name is refused, the same name again is not,
// and a finished download frees its place.
TEST_F(DownloadTest, AtMostFourDownloadsAtOnce) {
    Timings t = downloadTimings();
    t.listenPeriod = seconds(5);
    start(t);
    for (const char* name : {"a", "b", "c", "d"}) announce(1, name);
    ASSERT_TRUE(output.waitFor(incomingLine("d", 1)));

    announce(1, "e");
    EXPECT_TRUE(output.waitFor("\rRefusing download of 'e': too many downloads at once.\n> "));
    announce(1, "a");
    EXPECT_TRUE(output.waitFor(incomingLine("a", 1), seconds(3), 2));

    sendChunk(0, "A");  // to the newest: the second "a"
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram("a", 0));
    ASSERT_TRUE(output.waitFor(savedLine("a")));
    std::this_thread::sleep_for(milliseconds(100));  // the finished task lets go of its place

    announce(0, "e");
    EXPECT_TRUE(output.waitFor(savedLine("e"))) << output.text();
    EXPECT_EQ(output.count("too many downloads"), 1u);
    EXPECT_EQ(readFile(downloads() / "a"), "A");
}

// Chunks name no file: each goes to the download announced last before it came, also
// when a burst of chunks and announcements is read at once, and to the one before
// once the last has finished.
TEST_F(DownloadTest, ChunksGoToTheNewestDownloadWhenTheyCome) {
    Timings t = downloadTimings();
    t.listenPeriod = seconds(5);
    start(t);
    announce(2, "old.bin");
    sendChunk(0, "o0");
    announce(2, "new.bin");
    sendChunk(0, "n0");
    sendChunk(1, "n1");
    EXPECT_THAT(withCode(drain(), CMD_FILE_ACK),
                UnorderedElementsAre(ackDatagram("old.bin", 0), ackDatagram("new.bin", 0), ackDatagram("new.bin", 1)));
    ASSERT_TRUE(output.waitFor(savedLine("new.bin")));
    std::this_thread::sleep_for(milliseconds(100));

    sendChunk(1, "o1");
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram("old.bin", 1));
    ASSERT_TRUE(output.waitFor(savedLine("old.bin")));
    EXPECT_EQ(readFile(downloads() / "old.bin"), "o0o1");
    EXPECT_EQ(readFile(downloads() / "new.bin"), "n0n1");
}

TEST_F(DownloadTest, ClientClosedMidDownloadWritesNothing) {
    Timings t = downloadTimings();
    t.listenPeriod = seconds(5);
    start(t);
    announce(3, "late.bin");
    sendChunk(0, "only");
    EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram("late.bin", 0));

    const TimePoint closing = Clock::now();
    stopClient();  // joins every task
    EXPECT_LT(Clock::now() - closing, seconds(2));
    EXPECT_THAT(entries(downloads()), ::testing::IsEmpty());
    const std::string text = output.text();
    EXPECT_EQ(text.find("Download"), std::string::npos) << text;
    EXPECT_EQ(text.find("saved"), std::string::npos) << text;
}

// A slow download shows its progress, at most once per progress interval.
TEST_F(DownloadTest, SlowDownloadShowsProgress) {
    Timings t = downloadTimings();
    t.listenPeriod = seconds(5);
    t.progressInterval = milliseconds(40);
    start(t);
    const TimePoint began = Clock::now();
    announce(4, "slow.bin");
    for (uint32_t i = 0; i < 4; ++i) {
        sendChunk(i, "s");
        EXPECT_EQ(peer.receiveCode(CMD_FILE_ACK), ackDatagram("slow.bin", i));
        if (i < 3) std::this_thread::sleep_for(milliseconds(130));
    }
    ASSERT_TRUE(output.waitFor(savedLine("slow.bin")));
    const Duration elapsed = Clock::now() - began;

    for (const char* progress : {"25% (1/4 chunks)", "50% (2/4 chunks)", "75% (3/4 chunks)"}) {
        EXPECT_TRUE(output.count("\rDownloading 'slow.bin'... "s + progress) >= 1) << progress << "\n" << output.text();
    }
    const auto lines = output.count("\rDownloading 'slow.bin'... ");
    EXPECT_LE(lines, static_cast<size_t>(elapsed / t.progressInterval) + 1) << output.text();
}

}  // namespace
}  // namespace pellar::testing
