// Connecting: the handshake and key exchange byte for byte, and every way they fail.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace pellar::testing {
namespace {

using ConnectTest = ClientFixture;

// Connecting with the key exchange has two effects. The console shows exactly the lock line and
// the connect line. A later command leaves the client sealed, and the peer can open it with the
// secret it agreed during connect.
TEST_F(ConnectTest, EncryptedConnectPrintsBothLinesAndSealsTheUserName) {
    connect(true);
    EXPECT_TRUE(client->isEncrypted());
    ASSERT_TRUE(output.waitFor("Successfully connected to"));
    EXPECT_EQ(output.text(), "🔒 Secure connection established\nSuccessfully connected to " + peer.address() +
                                 " as 'alice'.\n");

    // The user name is sent by hand, because the fixture leaves that step to each test.
    client->sendCommand(CMD_SET_USERNAME, asBytes("alice"));
    auto raw = peer.receiveRaw();
    ASSERT_TRUE(raw);
    // The plain datagram has six bytes, the code byte and the five bytes of "alice", and sealing
    // adds a fixed 28 bytes. Matching the size alone would not prove the payload, so the datagram
    // is opened and compared next.
    EXPECT_EQ(raw->size(), 6u + 28u);
    // Decrypt succeeds only because serveKeyExchange gave the peer the same shared secret that the
    // client holds.
    auto opened = peer.keys().Decrypt(*raw);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), makeDatagram(CMD_SET_USERNAME, asBytes("alice")));
}

// The client reads only the first byte of the SYN-ACK. A code followed by 'x' and 'y' still draws
// a bare ACK, and the connect then completes with no error.
TEST_F(ConnectTest, SynAckWithTrailingBytesIsAccepted) {
    makeClient();
    // Connect blocks until the handshake ends, so it runs on its own thread while this thread
    // plays the peer one step at a time.
    auto result = std::async(std::launch::async, [this] { return client->Connect(); });
    ASSERT_TRUE(peer.receiveRaw());
    peer.sendRaw(Bytes{CMD_CONNECT_SYN_ACK, 'x', 'y'});
    auto ack = peer.receiveRaw();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, Bytes{CMD_CONNECT_ACK});
    // Serving the key exchange lets Connect return at once instead of waiting out the key exchange
    // timeout.
    peer.serveKeyExchange();
    EXPECT_FALSE(result.get());
}

// One failing handshake: the name labels the test, and the reply is what the peer sends back to
// the SYN.
struct HandshakeFailure {
    const char* name;
    std::optional<Bytes> reply;  // nothing: stay silent
};

class HandshakeFailureTest : public ClientFixture, public ::testing::WithParamInterface<HandshakeFailure> {};

// Each failing reply ends with the same status text and no console output. The client also sends
// only one SYN, so it does not retry.
TEST_P(HandshakeFailureTest, FailsWithOneTextAndNoSecondSyn) {
    Timings t = quietTimings();
    // The short limit keeps the silent case quick, and the start time lets that case check that
    // the client really waited the whole limit.
    t.handshakeTimeout = milliseconds(300);
    makeClient(t);
    const TimePoint start = Clock::now();
    auto result = std::async(std::launch::async, [this] { return client->Connect(); });
    auto syn = peer.receiveRaw();
    ASSERT_TRUE(syn);
    EXPECT_EQ(*syn, Bytes{CMD_CONNECT_SYN});
    // An empty datagram, an ACK code or a key-exchange code: none of these counts as a SYN-ACK.
    if (GetParam().reply) peer.sendRaw(*GetParam().reply);
    auto status = result.get();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message(), "did not receive SYN-ACK from server");
    if (!GetParam().reply) {
        // Only silence has to last the full timeout. A wrong reply may end Connect sooner, so its
        // timing is not checked.
        EXPECT_GE(Clock::now() - start, milliseconds(300));
    }
    // A quiet 100 ms after the failure shows that no second SYN followed.
    EXPECT_FALSE(peer.receiveRaw(milliseconds(100))) << "a second datagram was sent";
    // A failed handshake prints nothing, and its reason comes back only through the returned
    // status.
    EXPECT_EQ(output.text(), "");
}

// The lambda turns each case's name into the test-name suffix, for example ".../Silence".
INSTANTIATE_TEST_SUITE_P(Replies, HandshakeFailureTest,
                         ::testing::Values(HandshakeFailure{"Silence", std::nullopt},
                                           HandshakeFailure{"Empty", Bytes{}},
                                           HandshakeFailure{"WrongCode", Bytes{CMD_CONNECT_ACK}},
                                           HandshakeFailure{"KeyExchangeCode", Bytes{CMD_KEY_EXCHANGE}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A key exchange that goes wrong: the warning line, then a plain connection.
struct KeyExchangeFailure {
    const char* name;
    // The reply to the client's key; nothing: stay silent.
    std::function<std::optional<Bytes>(TestPeer&)> keyReply;
    // The reply to the confirmation, when the client gets that far.
    std::optional<Bytes> confirmReply;
    // Set when the key reply is good enough for the client to go on and send CMD_KEY_CONFIRM.
    bool expectConfirm;
    // Only the start of the reason is compared, because key parsing errors append further detail.
    const char* errorPrefix;
};

class KeyExchangeFailureTest : public ClientFixture, public ::testing::WithParamInterface<KeyExchangeFailure> {};

// A key exchange that fails in any way is still a successful connect. The client warns, stays
// unencrypted, sends later datagrams plain, and keeps no read deadline.
TEST_P(KeyExchangeFailureTest, WarnsAndCarriesOnInPlain) {
    Timings t = quietTimings();
    // This bounds both silent waits, the one for the key reply and the one for the confirmation.
    t.keyExchangeTimeout = milliseconds(300);
    makeClient(t);
    auto result = std::async(std::launch::async, [this] { return client->Connect(); });
    peer.serveHandshake();
    auto offer = peer.receiveRaw();
    ASSERT_TRUE(offer);
    // The offer is the code byte followed by the client's 65-byte public key, and the cases below
    // rebuild that shape.
    ASSERT_EQ(offer->size(), 66u);
    // keyReply gets the peer so that a case can embed the peer's real public key. When it returns
    // nothing, the client times out.
    if (auto reply = GetParam().keyReply(peer)) peer.sendRaw(*reply);
    if (GetParam().expectConfirm) {
        auto confirm = peer.receiveRaw();
        ASSERT_TRUE(confirm);
        EXPECT_EQ(*confirm, Bytes{CMD_KEY_CONFIRM});
        if (GetParam().confirmReply) peer.sendRaw(*GetParam().confirmReply);
    }
    auto status = result.get();
    // The status stays empty even though encryption failed.
    ASSERT_FALSE(status) << status->message();
    EXPECT_FALSE(client->isEncrypted());

    ASSERT_TRUE(output.waitFor("Successfully connected to"));
    const std::string text = output.text();
    const std::string warning = "Warning: Encryption setup failed: " + std::string(GetParam().errorPrefix);
    // rfind at position 0 checks that the output begins with the warning.
    EXPECT_EQ(text.rfind(warning, 0), 0u) << text;
    EXPECT_NE(text.find(". Continuing without encryption.\nSuccessfully connected to " + peer.address() +
                        " as 'alice'.\n"),
              std::string::npos)
        << text;
    // When the reply is refused before the confirm stage, 100 ms of quiet shows that no
    // confirmation was sent.
    if (!GetParam().expectConfirm) {
        EXPECT_FALSE(peer.receiveRaw(milliseconds(100))) << "a confirmation was sent";
    }

    // Plain from here on, and no read deadline left: a reply 400 ms later still arrives.
    client->sendCommand(CMD_TIME, {});
    // receiveRaw does no decryption, so getting the bare code byte shows the client is sending
    // plain.
    EXPECT_EQ(peer.receiveRaw(), Bytes{CMD_TIME});
    run();
    // Sleeping past the 300 ms limit means any read deadline left over from the key exchange would
    // already have fired.
    std::this_thread::sleep_for(milliseconds(400));
    peer.sendRaw(asBytes("late but fine"));
    // Incoming text goes after a carriage return, and the prompt is drawn again after it.
    EXPECT_TRUE(output.waitFor("\rlate but fine\n> "));
    // A late datagram must not be taken as a reason to quit.
    EXPECT_FALSE(client->quitRaised());
}

// A well-formed key reply is the code followed by the peer's public key. `extra` is appended for
// the over-long case.
Bytes withKey(TestPeer& p, Bytes extra = {}) {
    Bytes b = makeDatagram(CMD_KEY_EXCHANGE, p.keys().GetPublicKey());
    appendBytes(b, extra);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, KeyExchangeFailureTest,
    ::testing::Values(
        KeyExchangeFailure{"Silence", [](TestPeer&) { return std::optional<Bytes>(); }, {}, false,
                           "invalid key exchange response."},
        KeyExchangeFailure{"CodeAlone", [](TestPeer&) { return std::optional<Bytes>(Bytes{CMD_KEY_EXCHANGE}); }, {},
                           false, "invalid key exchange response."},
        KeyExchangeFailure{"WrongCode",
                           [](TestPeer& p) {
                               // The datagram has the right length and key but the wrong first
                               // byte, so only the code check can reject it.
                               Bytes b = withKey(p);
                               b[0] = CMD_SERVER_HEARTBEAT;
                               return std::optional<Bytes>(b);
                           },
                           {}, false, "invalid key exchange response."},
        KeyExchangeFailure{"KeyWithExtraByte", [](TestPeer& p) { return std::optional<Bytes>(withKey(p, {0})); }, {},
                           false, "invalid peer public key: "},
        KeyExchangeFailure{"CompressedKey",
                           [](TestPeer& p) {
                               // The same key in compressed form: prefix 0x02 or 0x03 from the
                               // parity of the key's last byte, then the 32 bytes that follow the
                               // key's first byte. The client must still refuse it.
                               Bytes key = p.keys().GetPublicKey();
                               Bytes b{CMD_KEY_EXCHANGE, static_cast<uint8_t>(0x02 + (key[64] & 1))};
                               b.insert(b.end(), key.begin() + 1, key.begin() + 33);
                               return std::optional<Bytes>(b);
                           },
                           {}, false, "invalid peer public key: "},
        KeyExchangeFailure{"ConfirmSilence", [](TestPeer& p) { return std::optional<Bytes>(withKey(p)); },
                           std::nullopt, true, "server did not confirm encryption."},
        KeyExchangeFailure{"ConfirmWrongCode", [](TestPeer& p) { return std::optional<Bytes>(withKey(p)); },
                           Bytes{CMD_SERVER_HEARTBEAT}, true, "server did not confirm encryption."}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the first byte of the confirmation is checked, so a confirm code followed by 1, 2, 3 still
// turns encryption on.
TEST_F(ConnectTest, ConfirmationWithTrailingBytesIsAccepted) {
    makeClient();
    auto result = std::async(std::launch::async, [this] { return client->Connect(); });
    peer.serveHandshake();
    auto offer = peer.receiveRaw();
    ASSERT_TRUE(offer);
    // The peer derives its secret from the offer minus its code byte, so it can confirm. An empty
    // result means success.
    ASSERT_FALSE(peer.keys().SetSharedSecret(ByteView(*offer).subspan(1)));
    peer.sendRaw(withKey(peer));
    EXPECT_EQ(peer.receiveRaw(), Bytes{CMD_KEY_CONFIRM});
    peer.sendRaw(Bytes{CMD_KEY_CONFIRM, 1, 2, 3});
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(client->isEncrypted());
}

}  // namespace
}  // namespace pellar::testing
