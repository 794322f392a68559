// The real server over 127.0.0.1, driven by the scripted client.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "protocol/codes.h"
#include "protocol/messages.h"
#include "server/reply.h"
#include "server/tools/loss_proxy.h"
#include "server_harness.h"
#include "wildcard.h"

namespace pellar::server {
namespace {

using testing::Harness;
using testing::TestClient;

// A missing reply counts as no match.
bool startsWith(const std::optional<std::string>& s, std::string_view prefix) {
    return s && s->rfind(prefix, 0) == 0;
}

// The file is read in binary mode so its bytes can be compared exactly.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerTest : public ::testing::Test {
protected:
    // Each serverWire test starts its own server in its own temporary folder.
    void SetUp() override { ASSERT_FALSE(h_.start()); }
    Harness h_;
};

// Test names carry "server" so that the suite can be picked with ctest -R server.
using serverWire = ServerTest;

TEST_F(serverWire, KeyExchangeSealsEverythingAfterTheConfirmation) {
    // The handshake and key exchange are done step by step, not through h_.client, so their order
    // can be checked.
    auto c = TestClient::dial(h_.address());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->handshake());
    auto err = c->keyExchange();  // checks that [23]+key is the very next datagram
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(c->request(CMD_PING), "[server] pong");
    // Plain datagrams and tampered sealed ones are dropped without an answer.
    c->sendRaw(makeDatagram(CMD_PING));
    c->sendRaw(makeDatagram(CMD_ECHO, asBytes(std::string(64, 'x'))));
    // Both datagrams must go unanswered for 200 ms.
    EXPECT_TRUE(c->silentFor(milliseconds(200)));
    // A plain [24] again means our plain [24] was lost: it is repeated, in the clear.
    c->sendRaw(makeDatagram(CMD_KEY_CONFIRM));
    // Reading the reply to the next request brings the repeated plain [24] in. The test expects it
    // to raise the unopened count from 0 to 1, while the echo itself still comes sealed.
    EXPECT_EQ(c->unopened(), 0u);
    EXPECT_EQ(c->request(CMD_ECHO, "still sealed"), "[echo] still sealed");
    EXPECT_EQ(c->unopened(), 1u) << "the repeated [24] should arrive plain";
    EXPECT_EQ(c->oversize(), 0u);
    EXPECT_TRUE(h_.logShows("encrypted session"));
}

TEST_F(serverWire, AClientWithoutKeyExchangeStaysPlain) {
    // A client made with false skips the key exchange and its session stays unencrypted.
    auto c = h_.client(false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request(CMD_SET_USERNAME, "plainpat"), "[server] you are now plainpat");
    EXPECT_EQ(c->request(CMD_PING), "[server] pong");
}

TEST_F(serverWire, EveryRequestGetsATextReplyThatIsNotAMessageCode) {
    auto c = h_.client();
    ASSERT_TRUE(c);
    struct Case {
        uint8_t code;
        std::string payload;
        std::string expect;  // the whole reply; '*' is any text, '#' a number
    };
    // The table covers each command with good and bad payloads. It includes setting the same name
    // twice, the reserved name, and CMD_PONG and 200 as codes the server does not accept as
    // requests.
    const Case cases[] = {
        {CMD_PING, "", "[server] pong"},
        {CMD_ECHO, "Apple", "[echo] Apple"},
        {CMD_ECHO, "@home", "[echo] @home"},
        {CMD_ECHO, "Pear", "[echo] Pear"},
        {CMD_ECHO, "\x14\x19", "[echo] \x14\x19"},
        {CMD_PROCESS_DATA, "elppA", "[reverse] Apple"},
        {CMD_PROCESS_DATA, "@P", "[reverse] P@"},
        {CMD_PROCESS_DATA, "añb", "[reverse] bña"},
        {CMD_STATUS, "", "[status] 1 user online *you are guest#, encrypted"},
        {CMD_TIME, "", "[time] #-#-# #:#:# UTC"},
        {CMD_VERSION, "", "[server] pellar-server #.#.#"},
        {CMD_HELP, "", "[help] commands:*/delete*"},
        {CMD_LIST_USERS, "", "[users] 1 user online: guest# (you)"},
        {CMD_SET_USERNAME, "Ann", "[server] you are now Ann"},
        {CMD_SET_USERNAME, "Ann", "[server] you are already Ann"},
        {CMD_SET_USERNAME, "bad name", "[error] cannot use that name: *"},
        {CMD_SET_USERNAME, "server", "[error] cannot use that name: *reserved"},
        {CMD_ROLL_DICE, "2d6", "[dice] 2d6: # + # = #"},
        {CMD_ROLL_DICE, "0d0", "[error] *"},
        {CMD_EIGHT_BALL, "Am I done?", "[8ball] *"},
        {CMD_EIGHT_BALL, "", "[error] *question*"},
        {CMD_DB_STORE, "Apple red and round", "[store] saved Apple"},
        {CMD_DB_STORE, "lonely", "[error] write /store KEY VALUE"},
        {CMD_DB_RETRIEVE, "Apple", "[store] Apple = red and round"},
        {CMD_DB_RETRIEVE, "Pear", "[error] nothing is stored under Pear"},
        {CMD_DB_RETRIEVE, "", "[error] write /retrieve KEY"},
        {CMD_DB_LIST, "", "[store] 1 key: Apple"},
        {CMD_FILE_LIST, "", "[files] no files stored"},
        {CMD_FILE_GET, "Absent", "[error] no file named Absent"},
        {CMD_FILE_DELETE, "Absent", "[error] no file named Absent"},
        {CMD_PRIVATE_MSG, "Bob\nhi", "[error] no user named Bob is online"},
        {CMD_PRIVATE_MSG, "no line feed", "[error] a private message is *"},
        {CMD_BROADCAST, "   ", "[error] nothing to send"},
        {CMD_PONG, "", "[error] unknown command 22*"},
        {200, "x", "[error] unknown command 200*"},
    };
    for (const Case& k : cases) {
        auto reply = c->request(k.code, k.payload);
        ASSERT_TRUE(reply) << "no reply to code " << int(k.code) << " " << k.payload;
        ASSERT_FALSE(reply->empty());
        // No reply may begin with a byte that could be taken for a message code.
        EXPECT_FALSE(isForbiddenReplyStart(static_cast<uint8_t>((*reply)[0]))) << *reply;
        EXPECT_TRUE(testing::wildcardMatch(*reply, k.expect)) << "code " << int(k.code) << ": " << *reply;
    }
    // Across all these requests no datagram came back oversized or unopenable.
    EXPECT_EQ(c->oversize(), 0u);
    EXPECT_EQ(c->unopened(), 0u);
}

TEST_F(serverWire, ChatReachesTheOthersAndPrivateMessagesOnlyTheirRecipient) {
    auto alice = h_.client();
    auto bob = h_.client();
    auto carol = h_.client(false);
    ASSERT_TRUE(alice && bob && carol);
    EXPECT_EQ(alice->request(CMD_SET_USERNAME, "alice"), "[server] you are now alice");
    EXPECT_EQ(bob->request(CMD_SET_USERNAME, "bob"), "[server] you are now bob");
    // Name clashes ignore ASCII case, so ALICE is taken once alice exists.
    EXPECT_EQ(carol->request(CMD_SET_USERNAME, "ALICE"), "[error] the name ALICE is taken; pick another");
    EXPECT_EQ(carol->request(CMD_SET_USERNAME, "carol"), "[server] you are now carol");

    alice->send(CMD_BROADCAST, "Anyone up?");
    EXPECT_EQ(bob->text(), "<alice> Anyone up?");
    EXPECT_EQ(carol->text(), "<alice> Anyone up?");
    // A broadcast reaches every other session but not the one that sent it.
    EXPECT_TRUE(alice->silentFor(milliseconds(200))) << "the sender gets no copy";

    EXPECT_EQ(alice->request(CMD_PRIVATE_MSG, "Bob\nPsst"), "[server] message sent to bob");
    // The recipient's name is matched without regard to case.
    EXPECT_EQ(bob->text(), "*alice* Psst");
    EXPECT_TRUE(carol->silentFor(milliseconds(200)));

    EXPECT_EQ(carol->request(CMD_LIST_USERS), "[users] 3 users online: alice, bob, carol (you)");
}

TEST_F(serverWire, UploadAndDownloadRoundTripByteForByte) {
    auto c = h_.client();
    ASSERT_TRUE(c);
    // The sizes are a multi-chunk file, exactly one chunk, one byte and an empty file. With
    // 1024-byte chunks, 300 * 1024 + 123 = 307323 bytes.
    for (size_t size : {size_t{300 * 1024 + 123}, size_t{CHUNK_SIZE}, size_t{1}, size_t{0}}) {
        std::string name = "file-" + std::to_string(size) + ".bin";
        Bytes data = testing::patternBytes(size, size);
        auto id = c->upload(name, data);
        ASSERT_TRUE(id.ok()) << id.error().message();
        EXPECT_FALSE(isForbiddenReplyStart(static_cast<uint8_t>(id.value()[0])));
        // The stored file must match what was uploaded byte for byte.
        EXPECT_EQ(testing::sha256Hex(asBytes(readFile(h_.filesDir() / name))), testing::sha256Hex(data));
        auto got = c->download(name, {});
        ASSERT_TRUE(got.ok()) << got.error().message();
        // The chunk count is a ceiling division. 307323 bytes give 301 chunks, CHUNK_SIZE gives 1,
        // 1 byte gives 1 and 0 bytes give 0.
        EXPECT_EQ(got.value().totalChunks, (size + CHUNK_SIZE - 1) / CHUNK_SIZE);
        EXPECT_EQ(testing::sha256Hex(got.value().data), testing::sha256Hex(data)) << name;
        EXPECT_TRUE(h_.logShows("download done \"" + name + "\""));
    }
    EXPECT_TRUE(h_.logShows("upload done \"file-307323.bin\" 307323 bytes"));
    auto list = c->request(CMD_FILE_LIST);
    ASSERT_TRUE(list);
    // Each list line gives the name, two spaces and the size in bytes.
    EXPECT_NE(list->find("file-307323.bin  307323 bytes"), std::string::npos) << *list;
    EXPECT_NE(list->find("file-0.bin  0 bytes"), std::string::npos) << *list;
    EXPECT_EQ(c->request(CMD_FILE_DELETE, "file-1.bin"), "[files] deleted file-1.bin");
    EXPECT_FALSE(std::filesystem::exists(h_.filesDir() / "file-1.bin"));
    EXPECT_EQ(c->oversize(), 0u);
    EXPECT_EQ(c->unopened(), 0u);
}

TEST_F(serverWire, ADownloadSendsOnlyChunkZeroUntilItIsAcknowledged) {
    auto c = h_.client();
    ASSERT_TRUE(c);
    // Ten full chunks: the final log line shows this as 10240 bytes.
    Bytes data = testing::patternBytes(10 * CHUNK_SIZE, 3);
    ASSERT_TRUE(c->upload("ten.bin", data).ok());
    c->send(CMD_FILE_GET, "ten.bin");
    auto announce = c->message(CMD_FILE_START);
    ASSERT_TRUE(announce);
    EXPECT_EQ(*announce, makeDatagram(CMD_FILE_START, fileStartPayload(10, "ten.bin")));
    std::set<uint32_t> seen;
    TimePoint until = Clock::now() + milliseconds(500);
    while (auto chunk = c->message(CMD_FILE_CHUNK, until - Clock::now())) seen.insert(readU32(*chunk, 1));
    // Within 500 ms only chunk 0 may appear, counting any resends of it, since no ack is ever
    // sent.
    EXPECT_EQ(seen, std::set<uint32_t>{0}) << "chunks beyond 0 before any acknowledgement";
    // A second download waits for this one.
    EXPECT_TRUE(startsWith(c->request(CMD_FILE_GET, "ten.bin"), "[error] the download of ten.bin is still running"));
    // A request for missing chunks is answered with exactly those.
    uint32_t wanted[] = {7, 3};
    // Chunks are asked for out of order, and both must come back.
    c->send(CMD_FILE_REQUEST_CHUNKS, requestChunksPayload("ten.bin", wanted));
    seen.clear();
    until = Clock::now() + milliseconds(150);
    while (auto chunk = c->message(CMD_FILE_CHUNK, until - Clock::now())) {
        uint32_t index = readU32(*chunk, 1);
        seen.insert(index);
        // The data starts at offset 5, after the code byte and the index. The file is a whole
        // number of chunks, so every chunk is full.
        EXPECT_EQ(ByteView(*chunk).subspan(5).size(), CHUNK_SIZE);
        EXPECT_TRUE(std::equal(chunk->begin() + 5, chunk->end(), data.begin() + index * CHUNK_SIZE));
    }
    EXPECT_TRUE(seen.count(7) && seen.count(3)) << seen.size();
    // Disconnecting mid-download must log it as incomplete, with none of its 10 chunks
    // acknowledged.
    c->send(CMD_DISCONNECT);
    EXPECT_TRUE(h_.logShows("download incomplete \"ten.bin\" 10240 bytes, 0 of 10 chunks acknowledged"));
}

TEST_F(serverWire, HostileFileNamesStayInsideTheFilesFolder) {
    auto c = h_.client();
    ASSERT_TRUE(c);
    // The upload is stored under its last element, inside the files folder.
    ASSERT_TRUE(c->upload("../../escape.txt", asBytes("inside")).ok());
    EXPECT_EQ(readFile(h_.filesDir() / "escape.txt"), "inside");
    EXPECT_FALSE(std::filesystem::exists(h_.root() / "escape.txt"));
    // Each of these names is refused, and the reply text says so.
    for (const std::string& bad : {std::string(".."), std::string("dir/"), std::string("a\0b", 3), std::string(),
                                   std::string("tab\there")}) {
        auto r = c->upload(bad, asBytes("x"));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("[error] upload refused: "), std::string::npos) << r.error().message();
    }
    // Names for get and delete are refused, not reduced, so the store file beside the files folder
    // is never reached.
    const std::string store = "../store.sqlite3";
    EXPECT_TRUE(startsWith(c->request(CMD_FILE_GET, store), "[error] cannot get that file: "));
    EXPECT_TRUE(startsWith(c->request(CMD_FILE_DELETE, store), "[error] cannot delete that file: "));
    EXPECT_TRUE(startsWith(c->request(CMD_FILE_DELETE, ".."), "[error] cannot delete that file: "));
    EXPECT_TRUE(std::filesystem::exists(storeFile(h_.config().dataDir)));
    // Even a path whose last element names a file that is really stored is refused.
    EXPECT_TRUE(startsWith(c->request(CMD_FILE_GET, "../files/escape.txt"), "[error] cannot get that file"));
}

TEST_F(serverWire, StoredValuesSurviveARestart) {
    {
        auto c = h_.client();
        ASSERT_TRUE(c);
        // The key is the first word. The value has its extra spaces trimmed, so it comes back as
        // "carpe diem".
        EXPECT_EQ(c->request(CMD_DB_STORE, "motto  carpe diem "), "[store] saved motto");
        // A key with quotes and SQL punctuation is stored as plain text. After the restart the
        // store still lists both keys, so the text was not run as SQL.
        EXPECT_EQ(c->request(CMD_DB_STORE, "x'); DROP TABLE kv;-- 1"), "[store] saved x');");
    }
    ASSERT_FALSE(h_.restart());
    auto c = h_.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request(CMD_DB_RETRIEVE, "motto"), "[store] motto = carpe diem");
    EXPECT_EQ(c->request(CMD_DB_LIST), "[store] 2 keys: motto, x');");
}

TEST_F(serverWire, TheOperatorAnnouncesKicksListsAndStops) {
    auto alice = h_.client();
    auto bob = h_.client(false);
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(bob->request(CMD_SET_USERNAME, "bob"));
    // Both sessions count, the encrypted one and the plain one.
    EXPECT_EQ(h_.operatorLine("/announce Back in 5"), "announced to 2 sessions\n");
    for (auto* c : {alice.get(), bob.get()}) {
        // The announcement arrives as its own message code carrying the bare text.
        EXPECT_EQ(c->message(CMD_SERVER_ANNOUNCEMENT), makeDatagram(CMD_SERVER_ANNOUNCEMENT, asBytes("Back in 5")));
    }
    std::string users = h_.operatorLine("/users");
    EXPECT_NE(users.find("2 users online"), std::string::npos) << users;
    EXPECT_NE(users.find("bob"), std::string::npos) << users;

    EXPECT_EQ(h_.operatorLine("/kick bob"), "kicked bob\n");
    // The kicked client is sent CMD_DISCONNECT, and after that its requests get no answer.
    EXPECT_EQ(bob->message(CMD_DISCONNECT), makeDatagram(CMD_DISCONNECT));
    bob->send(CMD_PING);
    EXPECT_TRUE(bob->silentFor(milliseconds(200)));
    EXPECT_TRUE(startsWith(alice->request(CMD_LIST_USERS), "[users] 1 user online"));
    // Once bob is kicked the name matches no session.
    EXPECT_EQ(h_.operatorLine("/kick bob"), "no user named bob\n");
    EXPECT_TRUE(startsWith(h_.operatorLine("/frobnicate"), "unknown command /frobnicate"));

    EXPECT_FALSE(h_.server().stopRequested());
    EXPECT_EQ(h_.operatorLine("/stop"), "stopping\n");
    // /stop only raises the stop request, which the server reports through stopRequested and
    // waitForStopRequest.
    EXPECT_TRUE(h_.server().waitForStopRequest(seconds(1)));
    std::string log = h_.log();
    EXPECT_NE(log.find("kick session"), std::string::npos);
    // The log records the kick but must not hold the announcement's text.
    EXPECT_EQ(log.find("Back in 5"), std::string::npos) << "message contents in the log";
}

TEST_F(serverWire, TheEndOfTheConsoleInputDoesNotStopTheServer) {
    // Closing the write end gives the server end of input on its console.
    h_.closeConsoleInput();
    ::usleep(50000);
    EXPECT_FALSE(h_.server().stopRequested());
    auto c = h_.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request(CMD_PING), "[server] pong");
}

TEST_F(serverWire, ASecondHandshakeStartsAFreshSessionAndDisconnectEndsIt) {
    auto c = h_.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request(CMD_SET_USERNAME, "first"), "[server] you are now first");
    // A new handshake on the same client replaces its session, so the name set before falls back
    // to a guest name.
    ASSERT_FALSE(c->connect(true));  // [16] again, then a new key exchange
    auto status = c->request(CMD_STATUS);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("you are guest"), std::string::npos) << *status;
    // The replaced session is gone, not kept beside the new one.
    EXPECT_EQ(h_.server().sessionCount(), 1u);
    c->send(CMD_DISCONNECT);
    EXPECT_TRUE(c->silentFor(milliseconds(200)));
    // After disconnect there are no sessions left and nothing more is sent.
    EXPECT_EQ(h_.server().sessionCount(), 0u);
    EXPECT_TRUE(h_.logShows("disconnect session"));
}

TEST(serverLimits, AnUploadOverTheSizeLimitIsRefusedAtTheStart) {
    Harness h;
    // 10 chunks is 10240 bytes: a file of exactly that size is accepted, and one byte more is
    // refused.
    h.config().maxUploadBytes = 10 * CHUNK_SIZE;
    ASSERT_FALSE(h.start());
    auto c = h.client();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->upload("fits.bin", testing::patternBytes(10 * CHUNK_SIZE, 1)).ok());
    auto r = c->upload("big.bin", testing::patternBytes(10 * CHUNK_SIZE + 1, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("[error] upload refused: the file is larger than the server's limit"),
              std::string::npos)
        << r.error().message();
    // The refusal comes at the start, so no file for the refused upload is created.
    EXPECT_FALSE(std::filesystem::exists(h.filesDir() / "big.bin"));
}

TEST(serverLimits, HeartbeatsGoOutAndSilentSessionsEnd) {
    ServerTimings t;
    t.heartbeatPeriod = milliseconds(100);
    t.sessionTimeout = milliseconds(600);
    // A 10 ms tick lets the server act within a small part of each 100 ms heartbeat period.
    t.tick = milliseconds(10);
    Harness h(t);
    ASSERT_FALSE(h.start());
    auto quiet = h.client();
    auto lively = h.client(false);
    ASSERT_TRUE(quiet && lively);
    lively->send(CMD_HEARTBEAT);  // a plain client is settled by its first datagram
    EXPECT_EQ(quiet->message(CMD_SERVER_HEARTBEAT, seconds(1)), makeDatagram(CMD_SERVER_HEARTBEAT));
    EXPECT_EQ(lively->message(CMD_SERVER_HEARTBEAT, seconds(1)), makeDatagram(CMD_SERVER_HEARTBEAT));
    // 12 steps of 100 ms make 1.2 s, twice the 600 ms timeout. The quiet client sends nothing, so
    // its session must end, while the lively one keeps its session alive.
    for (int i = 0; i < 12; ++i) {  // 1.2 s of client heartbeats
        lively->send(CMD_HEARTBEAT);
        ::usleep(100000);
    }
    EXPECT_EQ(h.server().sessionCount(), 1u);
    EXPECT_TRUE(h.logShows("timeout session"));
    EXPECT_EQ(lively->request(CMD_PING), "[server] pong");
}

TEST(serverLimits, TransfersBeyondTheLimitAreRefused) {
    Harness h;
    // A limit of 1 means one upload in progress fills every slot.
    h.config().maxTransfers = 1;
    ASSERT_FALSE(h.start());
    auto a = h.client();
    auto b = h.client();
    ASSERT_TRUE(a && b);
    // Client a announces a 3-chunk upload and never sends the chunks, so the slot stays taken.
    a->send(CMD_FILE_START, fileStartPayload(3, "slow.bin"));
    ASSERT_TRUE(a->text());
    // The start is sent as a request so that client b reads the server's text reply to it.
    auto refused = b->request(CMD_FILE_START, toText(fileStartPayload(1, "other.bin")));
    EXPECT_TRUE(startsWith(refused, "[error] upload refused: the server is busy")) << refused.value_or("none");
}

TEST(serverOverLoss, ARoundTripThroughALossyLinkCompletes) {
    Harness h;
    ASSERT_FALSE(h.start());
    LossSettings loss;
    loss.drop = 0.08;
    loss.duplicate = 0.03;
    loss.reorder = 0.03;
    // A fixed seed makes the same datagrams fail on every run.
    loss.seed = 20240601;
    loss.lifetime = seconds(60);
    auto proxy = LossProxy::start("127.0.0.1:0", h.address(), loss);
    ASSERT_TRUE(proxy.ok());

    std::unique_ptr<TestClient> c;
    // A handshake datagram can be lost, so the session is retried up to 10 times through the
    // proxy.
    for (int attempt = 0; attempt < 10 && !c; ++attempt) c = h.client(true, proxy.value()->address());
    ASSERT_TRUE(c) << "no session through the proxy in 10 attempts";

    Bytes data = testing::patternBytes(200 * 1024 + 77, 99);
    bool uploaded = false;
    for (int attempt = 0; attempt < 3 && !uploaded; ++attempt) {
        // Each upload attempt gets up to 15 s. Three attempts cover a transfer that fails under
        // loss.
        uploaded = c->upload("lossy.bin", data, seconds(15)).ok();
    }
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(testing::sha256Hex(asBytes(readFile(h.filesDir() / "lossy.bin"))), testing::sha256Hex(data));

    // The client never asks for missing chunks: the server's own resends must do.
    Result<TestClient::Downloaded> got = Error("not tried");
    for (int attempt = 0; attempt < 3 && !got.ok(); ++attempt) {
        // requests == 0 below confirms that these settings made the client send no chunk requests.
        got = c->download("lossy.bin", {seconds(15), Duration::zero(), seconds(2)});
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().requests, 0);
    EXPECT_EQ(testing::sha256Hex(got.value().data), testing::sha256Hex(data));
    auto counts = proxy.value()->counts();
    // The counts confirm the proxy really dropped, duplicated and reordered datagrams during the
    // transfer.
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_GT(counts.duplicated, 0u);
    EXPECT_GT(counts.reordered, 0u);
}

}  // namespace
}  // namespace pellar::server
