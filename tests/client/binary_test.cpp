// The real pellar-client program: options, exit statuses and a whole session.
#include <gtest/gtest.h>

#include <regex>

#include "protocol/codes.h"
#include "protocol/messages.h"
#include "support/child_process.h"
#include "support/test_peer.h"

namespace pellar::testing {
namespace {

// The built client program, found under PELLAR_BINARY_DIR.
const std::string CLIENT = std::string(PELLAR_BINARY_DIR) + "/src/client/pellar-client";

// A regular expression for the option list. Its parentheses are escaped, and the default user name
// is matched as user followed by four digits.
const char* OPTION_LIST_PATTERN =
    "Usage of pellar-client:\n"
    "  -server string\n"
    "    \tAddress of the PELLAR server. \\(default \"127.0.0.1:8080\"\\)\n"
    "  -username string\n"
    "    \tYour username for the session. \\(default \"user[0-9]{4}\"\\)\n$";

// A UDP port with nobody behind it: bound, then closed again.
std::string closedPort() {
    // The address is read while the socket is open; the socket closes when its unique_ptr is
    // destroyed on return.
    auto socket = UdpSocket::listen("127.0.0.1:0");
    return socket.value()->localAddress();
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errorLine;  // first line on the error stream; empty: nothing before the list
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, ExitStatusAndErrorStream) {
    ChildProcess client(CLIENT, GetParam().args);
    auto status = client.wait(seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, GetParam().status);
    // Waits for the default-user line of the option list, then pauses briefly so the rest of the
    // stream has arrived before it is read.
    ASSERT_TRUE(client.err().waitFor("(default \"user", seconds(2)));
    std::this_thread::sleep_for(milliseconds(20));
    const std::string err = client.err().text();
    const std::string expected = GetParam().errorLine.empty() ? "" : GetParam().errorLine + "\n";
    // The error stream must hold the expected error line, if any, followed by exactly the option
    // list.
    EXPECT_EQ(err.substr(0, expected.size()), expected) << err;
    EXPECT_TRUE(std::regex_match(err.substr(expected.size()), std::regex(OPTION_LIST_PATTERN))) << err;
    EXPECT_EQ(client.out().text(), "");
}

// The last argument names each instantiation after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(OptionCase{"ShortHelp", {"-h"}, 0, ""}, OptionCase{"LongHelp", {"--help"}, 0, ""},
                      OptionCase{"HelpWord", {"-help"}, 0, ""},
                      OptionCase{"Unknown", {"--bogus"}, 2, "flag provided but not defined: -bogus"},
                      OptionCase{"UnknownWithValue", {"-port=1"}, 2, "flag provided but not defined: -port"},
                      OptionCase{"MissingValue", {"-server"}, 2, "flag needs an argument: -server"},
                      OptionCase{"ThreeDashes", {"---server=x"}, 2, "bad flag syntax: ---server=x"}),
    [](const auto& info) { return std::string(info.param.name); });

// If --bogus were parsed, the client would exit with 2. Status 1 and the connect error show that
// parsing stopped before it and the client went on to the closed port.
TEST(ClientProgram, OptionParsingStopsAtTheFirstNonOptionAndAfterDoubleDash) {
    for (const auto& stop : {std::string("stray"), std::string("--")}) {
        const std::string address = closedPort();
        ChildProcess client(CLIENT, {"--server", address, stop, "--bogus"});
        auto status = client.wait(seconds(5));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1) << "the option after " << stop << " was parsed";
        EXPECT_EQ(client.out().text(),
                  "Error: Could not connect to server at " + address + ". did not receive SYN-ACK from server\n");
    }
}

TEST(ClientProgram, NoServerEndsWithStatusOneWithinTheHandshakeLimit) {
    TestPeer silent;  // bound, never answers
    const TimePoint start = Clock::now();
    ChildProcess client(CLIENT, {"-server=" + silent.address()});
    auto status = client.wait(seconds(6));
    const Duration took = Clock::now() - start;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The run must last between 2.9 and 3.5 seconds: the client gives up on the handshake after
    // about three seconds and not sooner.
    EXPECT_GE(took, milliseconds(2900));
    EXPECT_LE(took, milliseconds(3500));
    EXPECT_EQ(client.out().text(), "Error: Could not connect to server at " + silent.address() +
                                       ". did not receive SYN-ACK from server\n");
    EXPECT_EQ(client.err().text(), "");
    // The first datagram the silent peer got is a lone SYN byte.
    EXPECT_EQ(silent.receiveRaw(milliseconds(100)), Bytes{CMD_CONNECT_SYN});
}

TEST(ClientProgram, UnresolvableServerFailsToConnect) {
    ChildProcess client(CLIENT, {"-server", "no-port-here"});
    auto status = client.wait(seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // rfind at position 0 checks that the output starts with the message; the reason after it is
    // not compared.
    EXPECT_EQ(client.out().text().rfind("Error: Could not connect to server at no-port-here. ", 0), 0u)
        << client.out().text();
}

// Connects a program to the peer: handshake, key exchange and the first user name.
Bytes serveSession(TestPeer& peer) {
    peer.serveHandshake();
    peer.serveKeyExchange();
    auto name = peer.receive();
    return name ? *name : Bytes{};
}

TEST(ClientProgram, DefaultUserNameAndEndOfInput) {
    TestPeer peer;
    ChildProcess client(CLIENT, {"-server", peer.address()});
    Bytes name = serveSession(peer);
    // Nine bytes: one command byte, then a name made of user and four digits.
    ASSERT_EQ(name.size(), 9u);
    EXPECT_EQ(name[0], CMD_SET_USERNAME);
    EXPECT_TRUE(std::regex_match(toText(ByteView(name).subspan(1)), std::regex("user[0-9]{4}")));
    // Closing the client's input makes it send a disconnect and exit with status 0.
    client.closeInput();
    EXPECT_EQ(peer.receive(), Bytes{CMD_DISCONNECT});
    auto status = client.wait(seconds(3));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string out = client.out().text();
    EXPECT_TRUE(std::regex_match(out, std::regex("🔒 Secure connection established\n"
                                                 "Successfully connected to 127\\.0\\.0\\.1:[0-9]+ as 'user[0-9]{4}'\\.\n"
                                                 "Disconnecting from server\\.\\.\\.\n")))
        << out;
}

TEST(ClientProgram, SessionWithQuitGivesStatusZero) {
    TestPeer peer;
    // Passed as one argument, the name keeps its space and reaches the server whole.
    ChildProcess client(CLIENT, {"--username=Ann Lee", "-server", peer.address()});
    EXPECT_EQ(serveSession(peer), makeDatagram(CMD_SET_USERNAME, asBytes("Ann Lee")));
    client.write("hi all\n/time\n");
    EXPECT_EQ(peer.receive(), makeDatagram(CMD_BROADCAST, asBytes("hi all")));
    EXPECT_EQ(peer.receive(), Bytes{CMD_TIME});
    // The reply to /time is plain text with no command byte.
    peer.send(asBytes("12:00"));
    // The client begins the line with a carriage return to write over the prompt, then prints a
    // new prompt after the reply.
    ASSERT_TRUE(client.out().waitFor("\r12:00\n> "));
    client.write("/quit\n");
    EXPECT_EQ(peer.receive(), Bytes{CMD_DISCONNECT});
    auto status = client.wait(seconds(3));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(client.out().waitFor("> \r12:00\n> Disconnecting from server...\n"));
}

TEST(ClientProgram, KickGivesStatusZero) {
    TestPeer peer;
    ChildProcess client(CLIENT, {"-server", peer.address(), "-username", "bob"});
    serveSession(peer);
    // A disconnect sent by the server is shown as a kick, and the client still exits with 0.
    peer.send(Bytes{CMD_DISCONNECT});
    auto status = client.wait(seconds(3));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(client.out().waitFor(
        "\r❌ You have been disconnected from the server.\nReason: You were kicked by an administrator.\n"
        "Disconnecting from server...\n"));
}

}  // namespace
}  // namespace pellar::testing
