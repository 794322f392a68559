/*
 * Checks the chat commands' reply helpers without a server: reversing by character, parsing and
 * rolling dice, and the help, time and version replies. It also checks that no reply starts with a
 * byte taken as a message code or grows past one datagram. Random replies use std::mt19937_64 with
 * fixed seeds so that every run is repeatable. Those tests check the shape and range of a reply
 * rather than exact values, except that every face of a three-sided die must appear within 200
 * rolls.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "server/commands.h"
#include "server/reply.h"

namespace pellar::server {
namespace {

// Multi-byte UTF-8 sequences move as whole units, so a two-, three- or four-byte character keeps
// its byte order while the characters swap.
TEST(serverReverse, GoesByCharactersNotBytes) {
    struct Case {
        std::string in, out;
    };
    // "\xe6\x97" is a truncated sequence. Each byte is treated as its own character, so the two
    // bytes swap places.
    const Case cases[] = {
        {"", ""},
        {"abc", "cba"},
        {"héllo", "olléh"},
        {"日本", "本日"},
        {"a😀b", "b😀a"},
        // A byte that is not UTF-8 stays one character; the valid ones around it keep whole.
        {"a\xffé", "é\xff" "a"},
        {"\xe6\x97", "\x97\xe6"},
    };
    for (const Case& c : cases) EXPECT_EQ(reverseText(c.in), c.out) << c.in;
    EXPECT_EQ(reverseReply("pA"), "[reverse] Ap");
}

TEST(serverDice, ParsesTheFormsAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool ok;
        Dice dice;
    };
    // The cases mark the accepted bounds: 1 to 100 dice, 2 to 1000 sides and a modifier up to
    // 1000. Empty text means one six-sided die, and surrounding spaces and an uppercase D are
    // allowed.
    const Case cases[] = {
        {"", true, {1, 6, 0}},
        {"2d6", true, {2, 6, 0}},
        {"d20", true, {1, 20, 0}},
        {" 3D8+2 ", true, {3, 8, 2}},
        {"4d10-3", true, {4, 10, -3}},
        {"100d1000+1000", true, {100, 1000, 1000}},
        {"1d2", true, {1, 2, 0}},
        {"0d6", false, {}},
        {"101d6", false, {}},
        {"1d1", false, {}},
        {"1d1001", false, {}},
        {"2d6+1001", false, {}},
        {"-1d6", false, {}},
        {"2d", false, {}},
        {"d", false, {}},
        {"2x6", false, {}},
        {"2d6+", false, {}},
        {"2d6 extra", false, {}},
        {"99999999999d6", false, {}},
        {"2d6+3+4", false, {}},
        {"six", false, {}},
    };
    for (const Case& c : cases) {
        auto got = parseDice(c.text);
        // The assertion stops at the first mismatch, so value() is never read from a failed parse.
        ASSERT_EQ(got.ok(), c.ok) << "\"" << c.text << "\"";
        if (!c.ok) {
            // A refusal must carry a non-empty message for the user.
            EXPECT_FALSE(got.error().message().empty());
            continue;
        }
        EXPECT_EQ(got.value().count, c.dice.count) << c.text;
        EXPECT_EQ(got.value().sides, c.dice.sides) << c.text;
        EXPECT_EQ(got.value().modifier, c.dice.modifier) << c.text;
    }
}

TEST(serverDice, EachRollIsInRangeAndTheTotalAddsUp) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200; ++i) {
        std::string reply = diceReply("3d4+2", rng);
        int a = 0, b = 0, c = 0, total = 0, end = 0;
        // %n is not counted among the conversions, so 4 is a full match. end receives the number
        // of characters consumed, which the next line compares with the reply's size to rule out
        // trailing text.
        ASSERT_EQ(std::sscanf(reply.c_str(), "[dice] 3d4+2: %d + %d + %d + 2 = %d%n", &a, &b, &c, &total, &end), 4)
            << reply;
        EXPECT_EQ(static_cast<size_t>(end), reply.size()) << reply;
        for (int roll : {a, b, c}) EXPECT_TRUE(roll >= 1 && roll <= 4) << reply;
        EXPECT_EQ(a + b + c + 2, total) << reply;
    }
    // Every face of a small die comes up.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) seen.insert(diceReply("d3", rng));
    // With the fixed seed, 200 rolls of a d3 give a fixed set of replies, which must hold all
    // three faces.
    EXPECT_EQ(seen, (std::set<std::string>{"[dice] 1d3: 1", "[dice] 1d3: 2", "[dice] 1d3: 3"}));
    // The parser refuses 1d1, so the dice reply becomes an error reply.
    EXPECT_EQ(diceReply("1d1", rng).rfind("[error] ", 0), 0u);
}

TEST(serverEightBall, AnswersAQuestionAndAsksForOneOtherwise) {
    std::mt19937_64 rng(1);
    EXPECT_EQ(eightBallReply("Will it rain?", rng).rfind("[8ball] ", 0), 0u);
    EXPECT_EQ(eightBallReply("  ", rng).rfind("[error] ", 0), 0u);
}

TEST(serverHelp, ListsEveryClientCommand) {
    std::string help = helpReply();
    for (const char* command : {"/help", "/ping", "/quit", "/version", "/status", "/time", "/username", "/users",
                                "/echo", "/reverse", "/msg", "/roll", "/8ball", "/store", "/retrieve", "/list",
                                "/send", "/get", "/listfiles", "/delete"}) {
        // The trailing space keeps "/list" from matching only as the start of "/listfiles".
        EXPECT_NE(help.find(std::string(command) + " "), std::string::npos) << command;
    }
}

TEST(serverTime, IsUtcWithTheDate) {
    // 86400 * 365 seconds is 365 days after the epoch, and 1970 is not a leap year, so this is
    // exactly midnight on 1971-01-01.
    auto t = std::chrono::system_clock::from_time_t(86400 * 365);
    EXPECT_EQ(timeReply(t), "[time] 1971-01-01 00:00:00 UTC");
}

TEST(serverReplies, NeverStartWithAMessageCodeAndFitOneDatagram) {
    std::mt19937_64 rng(3);
    // The 20000-byte text forces every reply past the datagram limit, so the cutting is checked as
    // well.
    const std::string texts[] = {"A", "P", "@", "B", "\x14", "\x19", "Apple", std::string(20000, 'A')};
    for (const std::string& t : texts) {
        for (const std::string& reply :
             {echoReply(t), reverseReply(t), serverReply(t), errorReply(t), chatLine(t, t), privateLine(t, t),
              tagged(t, t), diceReply(t, rng), eightBallReply(t, rng)}) {
            ASSERT_FALSE(reply.empty());
            EXPECT_FALSE(isForbiddenReplyStart(static_cast<uint8_t>(reply[0]))) << reply.substr(0, 40);
            EXPECT_LE(reply.size(), MAX_DATAGRAM);
        }
    }
    for (const std::string& reply : {versionReply(), helpReply(), timeReply(std::chrono::system_clock::now())}) {
        EXPECT_FALSE(isForbiddenReplyStart(static_cast<uint8_t>(reply[0])));
    }
    // The last guard: raw text that would start with a code gets a space in front.
    for (const char* raw : {"Aha", "Pong", "@x", "B", "\x14", "\x19", ""}) {
        Bytes d = textDatagram(raw);
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0], ' ') << raw;
        // Apart from the leading space, the raw text is kept unchanged, and empty text still gets
        // its one space.
        EXPECT_EQ(toText(ByteView(d).subspan(1)), raw);
    }
    // Text starting with '[' is not a code and passes unchanged.
    EXPECT_EQ(toText(textDatagram("[ok]")), "[ok]");
}

TEST(serverReplies, AreCutAtACharacterBoundary) {
    std::string text;
    // Each é is two bytes in UTF-8.
    for (int i = 0; i < 5000; ++i) text += "é";  // 10000 bytes
    // 101 bytes leave 98 for the body after "...", which is 49 whole é. Taking 99 bytes would
    // split a character.
    std::string fitted = fitText(text, 101);
    EXPECT_LE(fitted.size(), 101u);
    EXPECT_EQ(fitted.substr(fitted.size() - 3), "...");
    std::string body = fitted.substr(0, fitted.size() - 3);
    EXPECT_EQ(body.size() % 2, 0u) << "a character was split";
    EXPECT_EQ(body.size(), 98u);
    EXPECT_EQ(fitText("short", 10), "short");
    size_t echoed = echoReply(text).size();
    EXPECT_LE(echoed, MAX_DATAGRAM);
    // Cutting on a two-byte boundary may leave one byte of the datagram unused, hence the one-byte
    // slack.
    EXPECT_GE(echoed, MAX_DATAGRAM - 1);
}

}  // namespace
}  // namespace pellar::server
