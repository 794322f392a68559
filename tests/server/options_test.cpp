/*
 * Tests parseOptions, which turns command-line arguments into a ParsedOptions whose outcome is
 * Run, Help or Invalid. It carries the options, or an error naming the bad argument. usage lists
 * every option. parseOperatorLine turns an operator console line into a command kind and its
 * argument.
 */
#include <gtest/gtest.h>

#include "server/operator_console.h"
#include "server/options.h"

namespace pellar::server {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(serverOptions, DefaultsWithNoArguments) {
    auto p = parseOptions({});
    ASSERT_EQ(p.outcome, Outcome::Run);
    EXPECT_EQ(p.options.listen, "127.0.0.1:8080");
    EXPECT_EQ(p.options.data, "pellar-data");
    EXPECT_EQ(p.options.maxSessions, 64u);
    // 64 << 20 is 64 MiB, or 67108864 bytes.
    EXPECT_EQ(p.options.maxUploadBytes, 64u << 20);
    EXPECT_EQ(p.options.maxTransfers, 16u);
}

TEST(serverOptions, OneOrTwoDashesAndEitherValueForm) {
    // Options take one or two dashes. Each value is given either after '=' or as the next
    // argument.
    auto p = parseOptions({"-listen=127.0.0.1:9000", "--data", "/tmp/d", "--max-sessions=3", "-max-transfers", "2",
                           "-max-upload-bytes=2M"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    EXPECT_EQ(p.options.listen, "127.0.0.1:9000");
    EXPECT_EQ(p.options.data, "/tmp/d");
    EXPECT_EQ(p.options.maxSessions, 3u);
    EXPECT_EQ(p.options.maxTransfers, 2u);
    // M multiplies by 2^20, so 2M is 2097152. A bare number is bytes, and k multiplies by 1024, so
    // 4k is 4096.
    EXPECT_EQ(p.options.maxUploadBytes, 2u << 20);
    EXPECT_EQ(parseOptions({"-max-upload-bytes", "1500"}).options.maxUploadBytes, 1500u);
    EXPECT_EQ(parseOptions({"-max-upload-bytes=4k"}).options.maxUploadBytes, 4096u);
}

TEST(serverOptions, HelpInAnyFormStopsParsing) {
    // Help wins even after another option has been parsed.
    for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-help"}, {"-listen=x:1", "-h"}}) {
        EXPECT_EQ(parseOptions(args).outcome, Outcome::Help) << args[0];
    }
}

TEST(serverOptions, MalformedOrUnknownIsAnErrorThatSaysWhy) {
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    // Each case names the text its error must contain. A count of 0 or above 10000 is refused, and
    // so is a size suffix on -max-sessions. A 20-digit size overflows 64 bits, and -h given a
    // value is an error.
    const Case cases[] = {
        {{"-port=1"}, "-port"},
        {{"-listen"}, "-listen"},
        {{"-listen="}, "-listen"},
        {{"-data="}, "-data"},
        {{"stray"}, "stray"},
        {{"-"}, "-"},
        {{"---listen=x"}, "---listen"},
        {{"-=x"}, "-=x"},
        {{"-max-sessions=0"}, "-max-sessions"},
        {{"-max-sessions=abc"}, "abc"},
        {{"-max-sessions=10001"}, "10001"},
        {{"-max-transfers=-1"}, "-1"},
        {{"-max-upload-bytes=5G"}, "5G"},
        {{"-max-upload-bytes=99999999999999999999"}, "9999"},
        {{"-max-upload-bytes=M"}, "M"},
        {{"-max-sessions=2k"}, "2k"},
        {{"-h=1"}, "-h"},
    };
    for (const Case& c : cases) {
        auto p = parseOptions(c.args);
        EXPECT_EQ(p.outcome, Outcome::Invalid) << c.args[0];
        EXPECT_NE(p.error.find(c.mentions), std::string::npos) << c.args[0] << ": " << p.error;
    }
}

TEST(serverOptions, UsageListsEveryOption) {
    // Every option the parser accepts must appear in the usage text, -h included.
    std::string u = usage("pellar-server");
    for (const char* o : {"-listen", "-data", "-max-sessions", "-max-upload-bytes", "-max-transfers", "-h"}) {
        EXPECT_NE(u.find(o), std::string::npos) << o;
    }
}

TEST(serverOperatorConsole, ParsesItsCommands) {
    using Kind = OperatorCommand::Kind;
    struct Case {
        std::string line;
        Kind kind;
        std::string argument;
    };
    // Spaces around the command and its argument are trimmed. An announcement keeps the spaces
    // inside its text.
    const Case cases[] = {
        {"", Kind::Nothing, ""},
        {"   ", Kind::Nothing, ""},
        {"/kick bob", Kind::Kick, "bob"},
        {"  /kick   bob  ", Kind::Kick, "bob"},
        {"/announce  Back in 5 minutes ", Kind::Announce, "Back in 5 minutes"},
        {"/users", Kind::Users, ""},
        {"/stop", Kind::Stop, ""},
        {"/help", Kind::Help, ""},
    };
    for (const Case& c : cases) {
        auto got = parseOperatorLine(c.line);
        EXPECT_EQ(got.kind, c.kind) << c.line;
        EXPECT_EQ(got.argument, c.argument) << c.line;
    }
    // A missing or extra argument, a line without the leading slash and an unknown command are all
    // Invalid. Each still carries a non-empty argument.
    for (const char* bad : {"/kick", "/kick a b", "/announce", "/stop now", "/users x", "kick bob", "/shutdown"}) {
        auto got = parseOperatorLine(bad);
        EXPECT_EQ(got.kind, Kind::Invalid) << bad;
        EXPECT_FALSE(got.argument.empty()) << bad;
    }
}

}  // namespace
}  // namespace pellar::server
