// The protocol core driven without sockets: datagrams in, datagrams out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "protocol/codes.h"
#include "protocol/messages.h"
#include "loopback.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/server_core.h"
#include "temp_dir.h"

namespace pellar::server {
namespace {

using testing::TempDir;

// Reads the port through sockaddr_in, so it is meaningful only for IPv4 addresses such as the
// loopback ones used here.
uint16_t portOf(const sockaddr_storage& s) { return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port); }

// One datagram the core asked to send, captured by the fixture's send callback instead of a
// socket.
struct Sent {
    uint16_t port;
    Bytes datagram;
};

class CoreTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so dir_ exists before openStore creates its folders
    // and before uploads_ uses them. The core is built last, in the body, with at most four
    // sessions; the full-server test depends on that limit.
    CoreTest()
        : devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
          log_(devNull_),
          store_(openStore()),
          uploads_(incomingFolder(dir_.path()), filesFolder(dir_.path()), UploadLimits{4096, seconds(60)}, 7) {
        CoreSettings settings;
        settings.maxSessions = 4;
        core_ = std::make_unique<ServerCore>(settings, *store_, uploads_, filesFolder(dir_.path()), log_,
                                             [this](const sockaddr_storage& to, ByteView d) {
                                                 sent_.push_back({portOf(to), Bytes(d.begin(), d.end())});
                                             },
                                             1, now_);
    }
    // The core is destroyed first, while the log's descriptor is still open.
    ~CoreTest() override {
        core_.reset();
        ::close(devNull_);
    }

    std::unique_ptr<Store> openStore() {
        std::filesystem::create_directories(filesFolder(dir_.path()));
        std::filesystem::create_directories(incomingFolder(dir_.path()));
        auto s = Store::open(storeFile(dir_.path()));
        EXPECT_TRUE(s.ok());
        return std::move(s.value());
    }

    // Every datagram arrives at the fixture's current now_, so tests move time forward by changing
    // now_.
    void in(uint16_t port, ByteView datagram) { core_->onDatagram(testing::loopbackAddress(port), datagram, now_); }
    void in(uint16_t port, uint8_t code, std::string_view payload = {}) {
        in(port, makeDatagram(code, asBytes(payload)));
    }
    // A plain session that went on without a key exchange.
    void connectPlain(uint16_t port) {
        in(port, CMD_CONNECT_SYN);
        in(port, CMD_CONNECT_ACK);
        in(port, CMD_HEARTBEAT);
        // The handshake's replies are dropped so that tests see only what follows.
        sent_.clear();
    }
    // Hands back everything captured so far and leaves the list empty.
    std::vector<Sent> take() { return std::exchange(sent_, {}); }

    TempDir dir_;
    int devNull_;
    EventLog log_;
    std::unique_ptr<Store> store_;
    Uploads uploads_;
    TimePoint now_ = Clock::now();
    std::vector<Sent> sent_;
    std::unique_ptr<ServerCore> core_;
};

// Test names carry "server" so that the suite can be picked with ctest -R server.
using serverCore = CoreTest;

// Payloads chosen to tempt a reply into starting with a message code: text that
// begins with 'A', 'P', '@', 'B' or the bytes 20 and 25, reversed or echoed.
const std::vector<std::string> HOSTILE = {
    "", "A", "P", "@", "B", "Apple pie", "Pear", "@home", "Bob", "\x14", "\x19", "xA", "zyxP", "x@", "\x14\x19",
    "AAAA BBBB", "P\nA", "2d6", "d0", "A 1", "bob\nA hello", "..", "a/b", "\x01", std::string(9000, 'A'),
};

// Both sessions get names so that relaying commands have someone to reach. Every remaining code is
// sent from 1000 with every hostile payload, and each reply to either port is checked.
TEST_F(serverCore, NoTextReplyOfAnyCommandStartsWithAMessageCode) {
    connectPlain(1000);
    connectPlain(1001);
    in(1001, CMD_SET_USERNAME, "Alice");
    in(1000, CMD_SET_USERNAME, "Bob");
    take();
    size_t checked = 0;
    for (int code = 0; code < 256; ++code) {
        // Transfer traffic answers with deliberate messages; its text replies are
        // covered below and in the upload and download tests.
        if (code == CMD_FILE_CHUNK || code == CMD_FILE_ACK || code == CMD_FILE_GET ||
            code == CMD_FILE_REQUEST_CHUNKS || code == CMD_DISCONNECT || code == CMD_CONNECT_SYN ||
            code == CMD_KEY_EXCHANGE || code == CMD_KEY_CONFIRM) {
            continue;
        }
        for (const std::string& payload : HOSTILE) {
            // FILE_START gets its payload built by fileStartPayload; every other code gets the raw
            // text.
            Bytes p = code == CMD_FILE_START ? fileStartPayload(1, payload) : toBytes(payload);
            in(1000, makeDatagram(static_cast<uint8_t>(code), p));
            for (const Sent& s : take()) {
                ASSERT_FALSE(s.datagram.empty()) << "code " << code;
                EXPECT_FALSE(isForbiddenReplyStart(s.datagram[0]))
                    << "code " << code << " payload \"" << payload << "\" reply \"" << toText(s.datagram) << "\"";
                EXPECT_LE(s.datagram.size(), MAX_DATAGRAM);
                ++checked;
            }
        }
    }
    // The lower bound proves the loop actually produced replies to check.
    EXPECT_GT(checked, 500u);
}

TEST_F(serverCore, FileCommandsReplyWithSafeTextWhenRefused) {
    connectPlain(1000);
    // Each name must draw exactly one reply per command, and each reply must begin with '['.
    for (const char* name : {"A", "@", "P", "missing", "../x", "", "a\x01"}) {
        in(1000, CMD_FILE_GET, name);
        in(1000, CMD_FILE_DELETE, name);
        auto out = take();
        ASSERT_EQ(out.size(), 2u) << name;
        for (const Sent& s : out) {
            EXPECT_EQ(s.datagram[0], '[') << toText(s.datagram);
        }
    }
}

// Only 1000 is named, so the two other sessions each receive one line tagged with that name.
TEST_F(serverCore, BroadcastGoesToEveryoneElseUnderTheSendersName) {
    connectPlain(1000);
    connectPlain(1001);
    connectPlain(1002);
    in(1000, CMD_SET_USERNAME, "alice");
    take();
    in(1000, CMD_BROADCAST, "Anyone here?");
    auto out = take();
    ASSERT_EQ(out.size(), 2u);
    for (const Sent& s : out) {
        EXPECT_NE(s.port, 1000);
        EXPECT_EQ(toText(s.datagram), "<alice> Anyone here?");
    }
}

// Unlike connectPlain, 1001 sends no heartbeat after its ACK, so it stays connecting. announce
// returns the number of sessions reached, which is 1 here.
TEST_F(serverCore, NothingIsRelayedToASessionStillConnecting) {
    connectPlain(1000);
    in(1001, CMD_CONNECT_SYN);
    in(1001, CMD_CONNECT_ACK);
    take();
    in(1000, CMD_BROADCAST, "hello");
    EXPECT_EQ(core_->announce("maintenance"), 1u);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);  // the announcement, to 1000 only
    EXPECT_EQ(out[0].port, 1000);
    // Sixteen seconds later, any heartbeats the tick sends must all go to 1000.
    core_->onTick(now_ + seconds(16));
    for (const Sent& s : take()) EXPECT_EQ(s.port, 1000) << "heartbeat to a connecting session";
}

// None of these codes is a handshake start, so port 2000 never gets a session or a reply.
TEST_F(serverCore, DatagramsFromUnknownPeersGetNoAnswer) {
    for (uint8_t code : {CMD_PING, CMD_CONNECT_ACK, CMD_KEY_EXCHANGE, CMD_FILE_GET, CMD_BROADCAST}) {
        in(2000, code, "x");
    }
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(core_->sessionCount(), 0u);
}

// Four sessions fill the server, so a SYN from a new port is dropped silently. A SYN from a known
// port restarts that session, gets a SYN_ACK and leaves the count at 4.
TEST_F(serverCore, AFullServerIgnoresNewHandshakesButLetsKnownPeersRestart) {
    for (uint16_t port = 1000; port < 1004; ++port) connectPlain(port);
    in(1004, CMD_CONNECT_SYN);
    EXPECT_TRUE(take().empty());
    in(1003, CMD_CONNECT_SYN);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].datagram, makeDatagram(CMD_CONNECT_SYN_ACK));
    EXPECT_EQ(core_->sessionCount(), 4u);
}

// Port 1000 stays silent from the start while 1001 is refreshed at +30 s. A tick at 45 s of
// silence keeps 1000, one at 50 s ends it, and its later ping goes unanswered.
TEST_F(serverCore, SessionsSilentPastTheTimeoutEnd) {
    connectPlain(1000);
    connectPlain(1001);
    now_ += seconds(30);
    in(1001, CMD_HEARTBEAT);
    core_->onTick(now_ + seconds(15));  // 1000 silent for 45 s: not more yet
    EXPECT_EQ(core_->sessionCount(), 2u);
    core_->onTick(now_ + seconds(20));  // 1000 silent for 50 s
    EXPECT_EQ(core_->sessionCount(), 1u);
    take();
    in(1000, CMD_PING);
    EXPECT_TRUE(take().empty());
    in(1001, CMD_PING);
    EXPECT_EQ(take().size(), 1u);
}

}  // namespace
}  // namespace pellar::server
