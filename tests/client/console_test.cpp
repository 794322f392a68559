// The console reader: every line kind and command, with the datagram it sends (plain
// and sealed) and what it prints.
#include <gtest/gtest.h>

#include <regex>

#include "client_fixture.h"

namespace pellar::testing {
namespace {

// One typed line, the single datagram it must send (or none), and the exact text it must add to
// the console.
struct LineCase {
    std::string line;
    std::optional<Bytes> sent;  // the datagram expected, or nothing sent
    std::string printed;
};

// Builds the datagram the client must send: the code byte followed by the text payload.
Bytes dg(uint8_t code, std::string_view payload = "") { return makeDatagram(code, asBytes(payload)); }

// The cases encode these rules. A chat line is trimmed of Unicode spaces at both ends (no-break,
// next-line, ideographic), keeps its inside verbatim, and is sent even with invalid UTF-8. A line
// that is empty or all blank sends nothing. Command words split on any of these spaces and rejoin
// with one ASCII space. Command names are matched exactly and case-sensitively. A zero-width space
// does not count as a space.
std::vector<LineCase> lineCases() {
    const std::string nbsp = "\u00a0", nel = "\u0085", ideo = "\u3000";
    return {
        // Chat lines
        {"  hello   world  ", dg(CMD_BROADCAST, "hello   world"), "> "},
        {"", std::nullopt, "> "},
        {" \t  \v ", std::nullopt, "> "},
        {"with crlf\r", dg(CMD_BROADCAST, "with crlf"), "> "},
        {ideo + nbsp + "a\tb" + nbsp + "c" + nel + "d" + ideo + "e" + nel + ideo,
         dg(CMD_BROADCAST, "a\tb" + nbsp + "c" + nel + "d" + ideo + "e"), "> "},
        {"\xff bad \xa0", dg(CMD_BROADCAST, "\xff bad \xa0"), "> "},
        {"\u200bzero width is not space\u200b", dg(CMD_BROADCAST, "\u200bzero width is not space\u200b"), "> "},
        {std::string(5000, 'x'), dg(CMD_BROADCAST, std::string(5000, 'x')), "> "},
        // Commands without payload; surplus words are ignored
        {"/help", dg(CMD_HELP), ""},
        {"   /help  ", dg(CMD_HELP), ""},
        {"/status", dg(CMD_STATUS), ""},
        {"/time extra words", dg(CMD_TIME), ""},
        {"/users", dg(CMD_LIST_USERS), ""},
        {"/list", dg(CMD_DB_LIST), ""},
        {"/listfiles x", dg(CMD_FILE_LIST), ""},
        // Joined words
        {"/echo", dg(CMD_ECHO), ""},
        {"/echo a   b", dg(CMD_ECHO, "a b"), ""},
        {"/echo a" + nbsp + "b" + ideo + "c", dg(CMD_ECHO, "a b c"), ""},
        {"/reverse abc  def", dg(CMD_PROCESS_DATA, "abc def"), ""},
        {"/roll 2d6", dg(CMD_ROLL_DICE, "2d6"), ""},
        {"/8ball will it\train?", dg(CMD_EIGHT_BALL, "will it rain?"), ""},
        {"/store", dg(CMD_DB_STORE), ""},
        {"/store key  some value", dg(CMD_DB_STORE, "key some value"), ""},
        {"/retrieve key", dg(CMD_DB_RETRIEVE, "key"), ""},
        // Argument rules
        {"/msg bob", std::nullopt, "Usage: /msg <username> <message>\n"},
        {"/msg", std::nullopt, "Usage: /msg <username> <message>\n"},
        {"/msg bob hi   there", dg(CMD_PRIVATE_MSG, "bob\nhi there"), ""},
        {"/username", std::nullopt, "Usage: /username <new_name>\n"},
        {"/get", std::nullopt, "Usage: /get <filename>\n"},
        {"/get a b", std::nullopt, "Usage: /get <filename>\n"},
        {"/get dir/f.txt", dg(CMD_FILE_GET, "dir/f.txt"), ""},
        {"/delete", std::nullopt, "Usage: /delete <filename>\n"},
        {"/delete f.txt", dg(CMD_FILE_DELETE, "f.txt"), ""},
        {"/send", std::nullopt, "Usage: /send <filepath>\n"},
        {"/send my file.txt", std::nullopt, "Usage: /send <filepath>\n"},
        // Unrecognised words
        {"/HELP", std::nullopt, "\rUnknown command: /HELP. Type /help.\n"},
        {"/", std::nullopt, "\rUnknown command: /. Type /help.\n"},
        {"/ help", std::nullopt, "\rUnknown command: /. Type /help.\n"},
        {"/hel", std::nullopt, "\rUnknown command: /hel. Type /help.\n"},
        {"/helpme", std::nullopt, "\rUnknown command: /helpme. Type /help.\n"},
    };
}

// True runs every case over a sealed connection and false over a plain one. peer.receive yields
// the plain datagram in both modes.
class ConsoleLineTest : public ClientFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ConsoleLineTest, EveryLineSendsAndPrintsExactly) {
    const bool encrypted = GetParam();
    Timings t = quietTimings();
    // In plain mode connect waits out the key exchange, and 100 ms keeps that wait short.
    t.keyExchangeTimeout = milliseconds(100);
    connectAndRun(encrypted, t);
    // "/version" follows every case: whatever arrives before it came from the case, and
    // the marker itself must arrive as the one byte 48.
    for (const auto& c : lineCases()) {
        SCOPED_TRACE("line: " + c.line);
        // Output is compared from this offset, so only the text this case printed is judged.
        const size_t before = output.text().size();
        type(c.line);
        type("/version");
        std::vector<Bytes> got;
        // The bound of ten makes a case that sends too much fail instead of looping.
        for (int i = 0; i < 10; ++i) {
            auto d = peer.receive(seconds(2));
            ASSERT_TRUE(d) << "the marker never came";
            // The console handles lines in order, so everything that arrived before the marker
            // came from the case's line.
            if (*d == dg(CMD_VERSION)) break;
            got.push_back(*d);
        }
        if (c.sent) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], *c.sent);
        } else {
            EXPECT_TRUE(got.empty());
        }
        // waitFor gives the printing time to arrive. An empty expectation cannot be waited for, so
        // the short sleep covers that case.
        if (!c.printed.empty()) {
            EXPECT_TRUE(output.waitFor(c.printed, milliseconds(500)));
        }
        // The pause lets any stray output land before the exact comparison below.
        std::this_thread::sleep_for(milliseconds(5));
        EXPECT_EQ(output.text().substr(before), c.printed);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, ConsoleLineTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

using ConsoleTest = ClientFixture;

// The words of the new name are joined with single spaces. The result is both sent to the server
// and kept as the client's own name.
TEST_F(ConsoleTest, UsernameIsStoredJoinedAndSent) {
    connectAndRun();
    type("/username new \t name");
    EXPECT_EQ(peer.receiveCode(CMD_SET_USERNAME), dg(CMD_SET_USERNAME, "new name"));
    EXPECT_EQ(client->username(), "new name");
}

// Any datagram after the ping counts as the pong, and its content is not printed. The 20 ms delay
// sets a lower bound on the time reported.
TEST_F(ConsoleTest, PingAnsweredPrintsTheElapsedTime) {
    connectAndRun();
    type("/ping");
    ASSERT_TRUE(peer.receiveCode(CMD_PING));
    std::this_thread::sleep_for(milliseconds(20));
    peer.send(asBytes("anything at all"));
    ASSERT_TRUE(output.waitFor("Pong received in "));
    ASSERT_TRUE(output.waitFor("s\n"));
    std::smatch m;
    const std::string text = output.text();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Pong received in ([0-9.]+)ms\n$"))) << text;
    EXPECT_GE(std::stod(m[1]), 20.0);
    EXPECT_EQ(text.find("anything at all"), std::string::npos) << "the reply went to the console";
}

// The console blocks while it waits for the ping, so the /time line is read only after the ping
// has failed.
TEST_F(ConsoleTest, PingWithoutAnswerFailsAfterTheLimit) {
    Timings t = quietTimings();
    t.pingTimeout = milliseconds(200);
    connectAndRun(true, t);
    type("/ping");
    ASSERT_TRUE(peer.receiveCode(CMD_PING));
    EXPECT_TRUE(output.waitFor("Ping failed: timeout waiting for response\n"));
    // The console waited for the ping: the next line is handled only now.
    type("/time");
    EXPECT_TRUE(peer.receiveCode(CMD_TIME));
}

struct QuitCase {
    const char* name;
    bool endOfInput;
};

class QuitTest : public ClientFixture, public ::testing::WithParamInterface<QuitCase> {};

// Typing /quit and closing the input behave the same way. Each sends one DISCONNECT, Run returns
// after a pause, and one goodbye line is printed. The /time written after /quit is never handled.
TEST_P(QuitTest, SendsOneDisconnectThenEnds) {
    connectAndRun();
    if (GetParam().endOfInput) {
        input.close();
    } else {
        input.write("/quit\n/time\n");
    }
    auto bye = peer.receive();
    ASSERT_TRUE(bye);
    EXPECT_EQ(*bye, dg(CMD_DISCONNECT));
    const TimePoint sent = Clock::now();
    ASSERT_TRUE(waitRunReturned(seconds(3)));
    EXPECT_GE(Clock::now() - sent, milliseconds(40));  // the 50 ms pause, less the wire
    EXPECT_TRUE(output.waitFor("Disconnecting from server...\n"));
    // /time was written in the same write as /quit, so silence here shows the reader stopped at
    // /quit.
    EXPECT_TRUE(peer.silentFor(milliseconds(100))) << "a line after /quit was handled";
    EXPECT_EQ(output.count("Disconnecting from server..."), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitTest,
                         ::testing::Values(QuitCase{"QuitCommand", false}, QuitCase{"EndOfInput", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A final line with no line feed is still sent before end of input acts as a quit.
TEST_F(ConsoleTest, LastLineWithoutLineFeedIsStillHandled) {
    connectAndRun();
    input.write("/echo last");
    input.close();
    EXPECT_EQ(peer.receive(), dg(CMD_ECHO, "last"));
    EXPECT_EQ(peer.receive(), dg(CMD_DISCONNECT));
    EXPECT_TRUE(waitRunReturned(seconds(3)));
}

// A DISCONNECT from the server ends Run, and tearing down must then finish even though the reader
// still has open input.
TEST_F(ConsoleTest, ReaderEndsWhenTheClientStopsForAnotherReason) {
    connectAndRun();
    peer.send(Bytes{CMD_DISCONNECT});
    ASSERT_TRUE(waitRunReturned(seconds(3)));
    // Input left open: tearing the client down must not hang on the reader.
    const TimePoint start = Clock::now();
    stopClient();
    EXPECT_LT(Clock::now() - start, seconds(1));
}

}  // namespace
}  // namespace pellar::testing
