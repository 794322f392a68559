// The receive loop: what each kind of datagram from the server does.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace pellar::testing {
namespace {

using ReceiveTest = ClientFixture;

const std::string CONNECTED_PREFIX = "🔒 Secure connection established\n";

// Console text after the two connect lines.
std::string afterConnect(const std::string& text) {
    // Cuts after the first "'.\n", which ends the connect lines. If that mark is absent, the whole
    // text comes back unchanged.
    size_t pos = text.find("'.\n");
    return pos == std::string::npos ? text : text.substr(pos + 3);
}

TEST_F(ReceiveTest, TextReplyIsPrintedWholeWithAPrompt) {
    connectAndRun();
    // A reply whose first byte is a code the client does not handle itself is text.
    peer.send(asBytes("\x03status: fine"));
    peer.send(asBytes("hello there"));
    ASSERT_TRUE(output.waitFor("\rhello there\n> "));
    // Each text reply is printed whole after a carriage return with a fresh prompt. The leading
    // control byte passes through as is.
    EXPECT_EQ(afterConnect(output.text()), "\r\x03status: fine\n> \rhello there\n> ");
}

TEST_F(ReceiveTest, AnnouncementHeartbeatAndEmptyDatagrams) {
    connectAndRun();
    peer.send(Bytes{CMD_SERVER_HEARTBEAT, 1, 2, 3});
    peer.sendRaw(Bytes{});                // an empty datagram, not even sealed
    peer.send(Bytes{});                   // a sealed datagram that opens to nothing
    peer.send(asBytes("Pmaintenance at noon"));  // 'P' is the announcement code
    ASSERT_TRUE(output.waitFor("\r[SERVER ANNOUNCEMENT]: maintenance at noon\n"));
    // The exact comparison proves that the heartbeat with a payload, the raw empty datagram and
    // the sealed empty datagram print nothing.
    EXPECT_EQ(afterConnect(output.text()), "\r[SERVER ANNOUNCEMENT]: maintenance at noon\n");
}

TEST_F(ReceiveTest, KickEndsTheClientAndNothingMoreIsRead) {
    connectAndRun();
    // The bytes after the kick code are ignored; the printed reason is fixed.
    peer.send(Bytes{CMD_DISCONNECT, 'b', 'y', 'e'});
    ASSERT_TRUE(waitRunReturned(seconds(3)));
    peer.send(asBytes("after the kick"));
    ASSERT_TRUE(output.waitFor("Disconnecting from server...\n"));
    // The reply sent after run returned gets 100 ms to appear; the exact text then shows it was
    // never read.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(afterConnect(output.text()),
              "\r❌ You have been disconnected from the server.\nReason: You were kicked by an administrator.\n"
              "Disconnecting from server...\n");
    EXPECT_TRUE(client->quitRaised());
}

TEST_F(ReceiveTest, DatagramThatDoesNotOpenIsReportedAndDropped) {
    connectAndRun();
    peer.sendRaw(asBytes("plain text on an encrypted line"));
    Bytes tampered = peer.seal(asBytes("tampered"));
    // Flipping one bit of a sealed datagram makes it fail to open like the plain text does. That
    // gives two "decryption failed" warnings, while the 11-byte datagram gets its own "too short"
    // warning.
    tampered[14] ^= 1;
    peer.sendRaw(tampered);
    peer.sendRaw(Bytes(11, 7));  // shorter than a nonce
    peer.send(asBytes("still here"));
    ASSERT_TRUE(output.waitFor("\rstill here\n> "));
    const std::string text = afterConnect(output.text());
    EXPECT_EQ(text.find("plain text"), std::string::npos);
    EXPECT_EQ(text.find("tampered"), std::string::npos);
    EXPECT_EQ(output.count("Warning: Could not decrypt packet: decryption failed: "), 2u) << text;
    EXPECT_EQ(output.count("Warning: Could not decrypt packet: data too short for nonce\n"), 1u) << text;
    // None of the bad datagrams ends the client, and the reply after them still prints.
    EXPECT_FALSE(client->quitRaised());
}

TEST_F(ReceiveTest, PlainConnectionTakesPlainDatagrams) {
    Timings t = quietTimings();
    // The key-exchange timeout is cut to 200 ms so connecting without encryption does not wait the
    // default three seconds.
    t.keyExchangeTimeout = milliseconds(200);
    connectAndRun(false, t);
    peer.sendRaw(asBytes("plain reply"));
    EXPECT_TRUE(output.waitFor("\rplain reply\n> "));
}

TEST_F(ReceiveTest, OversizedDatagramIsDropped) {
    connectAndRun();
    peer.send(Bytes(9000, 'x'));  // longer than the read buffer even before sealing
    peer.send(asBytes("next"));
    ASSERT_TRUE(output.waitFor("\rnext\n> "));
    // The oversized datagram is dropped silently, with no warning line, and the next one is read
    // normally.
    EXPECT_EQ(afterConnect(output.text()), "\rnext\n> ");
}

TEST_F(ReceiveTest, ReplyGoesToTheWaitingRequestNotTheConsole) {
    connectAndRun();
    // The request runs on its own thread so the test thread can play the server while it blocks.
    auto reply = std::async(std::launch::async, [this] { return client->sendAndReceive(CMD_PING, {}, seconds(3)); });
    auto ping = peer.receiveCode(CMD_PING);
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, Bytes{CMD_PING});
    // Messages the loop handles itself never answer a request.
    peer.send(Bytes{CMD_SERVER_HEARTBEAT});
    peer.send(asBytes("pong!"));
    auto got = reply.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(toText(got.value()), "pong!");
    // The pause gives a misrouted copy time to reach the console; empty output proves the reply
    // went only to the request.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(afterConnect(output.text()), "");

    // With the request gone, the next reply is printed.
    peer.send(asBytes("unasked"));
    EXPECT_TRUE(output.waitFor("\runasked\n> "));
}

TEST_F(ReceiveTest, RequestTimesOutAndALateReplyIsPrinted) {
    connectAndRun();
    // After the 200 ms timeout no request is waiting, so a late reply is handled as unasked text.
    auto got = client->sendAndReceive(CMD_PING, {}, milliseconds(200));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "timeout waiting for response");
    peer.send(asBytes("late pong"));
    EXPECT_TRUE(output.waitFor("\rlate pong\n> "));
}

TEST_F(ReceiveTest, OverlappingRequestsEachGetTheirOwnReply) {
    connectAndRun();
    // Requests are serialized: the second is sent only once the first has its reply, and each
    // caller gets the reply that followed its own request.
    auto first = std::async(std::launch::async, [this] { return client->sendAndReceive(CMD_PING, {}, seconds(3)); });
    ASSERT_TRUE(peer.receiveCode(CMD_PING));
    auto second = std::async(std::launch::async,
                             [this] { return client->sendAndReceive(CMD_TIME, {}, seconds(3)); });
    // The second request is not sent while the first waits.
    EXPECT_FALSE(peer.receive(milliseconds(150)));
    peer.send(asBytes("one"));
    ASSERT_TRUE(peer.receiveCode(CMD_TIME));
    peer.send(asBytes("two"));
    EXPECT_EQ(toText(first.get().value()), "one");
    EXPECT_EQ(toText(second.get().value()), "two");
}

TEST_F(ReceiveTest, TerminalOutputShowsControlsEscaped) {
    ClientConfig config;
    config.serverAddr = peer.address();
    config.username = "alice";
    config.inputFd = input.fd();
    config.outputFd = output.fd();
    // With escaping on, ESC and BEL are printed as literal \x1b and \x07 text while tab passes
    // unchanged. This holds in text replies and announcements alike.
    config.escapeControls = true;
    config.timings = quietTimings();
    client = std::make_unique<Client>(config);
    connectAndRun();
    peer.send(asBytes("\x1b]0;pwned\x07 red\x1b[31m\tok"));
    peer.send(asBytes("P\x1b[2Jcleared"));
    ASSERT_TRUE(output.waitFor("cleared\n"));
    const std::string text = afterConnect(output.text());
    EXPECT_EQ(text, "\r\\x1b]0;pwned\\x07 red\\x1b[31m\tok\n> \r[SERVER ANNOUNCEMENT]: \\x1b[2Jcleared\n");
}

TEST_F(ReceiveTest, LostConnectionEndsTheClient) {
    connectAndRun();
    // Closing the socket under the loop is a failed read with no quit signal raised.
    client->Close();
    ASSERT_TRUE(waitRunReturned(seconds(3)));
    ASSERT_TRUE(output.waitFor("Disconnecting from server...\n"));
    // Unlike other lines, the lost-connection line begins with a newline rather than a carriage
    // return.
    EXPECT_EQ(afterConnect(output.text()), "\nConnection to server lost.\nDisconnecting from server...\n");
}

}  // namespace
}  // namespace pellar::testing

namespace pellar::testing {
namespace {

// Upload acknowledgements are exactly five bytes: code and index.
TEST_F(ReceiveTest, OnlyFiveByteAcknowledgementsReachTheUpload) {
    connectAndRun();
    const auto path = workDir / "one.txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("one chunk", f);
    std::fclose(f);
    // "one chunk" fits in a single chunk, so one valid acknowledgement of index 0 completes the
    // upload.
    type("/send " + path.string());
    ASSERT_TRUE(peer.receiveCode(CMD_FILE_START));
    peer.send(asBytes("id"));
    ASSERT_TRUE(peer.receiveCode(CMD_FILE_CHUNK));
    peer.send(Bytes{CMD_FILE_ACK, 0, 0, 0});        // 4 bytes
    peer.send(Bytes{CMD_FILE_ACK, 0, 0, 0, 0, 0});  // 6 bytes
    // The four- and six-byte acknowledgements must be ignored; the pause lets them be processed
    // before checking that nothing completed.
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(output.count("Upload complete"), 0u);
    peer.send(uploadAckDatagram(0));
    EXPECT_TRUE(output.waitFor("\rUpload complete for 'one.txt' ✅\n> "));
}

}  // namespace
}  // namespace pellar::testing
