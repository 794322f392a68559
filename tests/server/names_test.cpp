/*
 * Tests the name rules from server/names.h. checkUsername returns an error only for a bad name,
 * and sameUsername compares names without ASCII case. uploadFileName reduces a client-given path
 * to its last element or refuses it, while checkStoredFileName refuses anything that is not
 * already a plain name. Each test walks a table of inputs and the outcomes they must give.
 */
#include <gtest/gtest.h>

#include "server/names.h"

namespace pellar::server {
namespace {

TEST(serverUsernames, FormIsCheckedAndServerIsReserved) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The refused cases include a name longer than 32 characters and the empty name. They include
    // whitespace, control and invisible characters, invalid UTF-8 and an embedded NUL. They
    // include forms that look like the <name>, *name* and [server] prefixes seen in chat replies,
    // and the reserved name server in any case.
    const Case cases[] = {
        {"alice", true},           {"Bob_2", true},          {"a.b-c", true},
        {"Zoë", true},             {"日本語", true},          {std::string(32, 'x'), true},
        {std::string(33, 'x'), false}, {"", false},          {"two words", false},
        {"tab\tname", false},      {"new\nline", false},     {"<alice>", false},
        {"*bob*", false},          {"[server]", false},      {"server", false},
        {"SERVER", false},         {"\xff\xfe", false},      {std::string("nul\0x", 5), false},
        {"bell\x07", false},       {"no\u00a0break", false}, {"c1\u0085", false},
        {"zero\u200bwidth", false},
    };
    for (const Case& c : cases) {
        // A returned value is the error, so an empty optional means the name is accepted.
        EXPECT_EQ(!checkUsername(c.name).has_value(), c.ok) << c.name;
    }
    // 32 characters, not bytes.
    std::string longScript;
    // Each é is two bytes in UTF-8. The 32-character name is 64 bytes and passes, while 33
    // characters fail, so the limit counts characters, not bytes.
    for (int i = 0; i < 32; ++i) longScript += "é";
    EXPECT_FALSE(checkUsername(longScript).has_value());
    EXPECT_TRUE(checkUsername(longScript + "é").has_value());
}

TEST(serverUsernames, CompareWithoutAsciiCase) {
    EXPECT_TRUE(sameUsername("Alice", "aLICE"));
    EXPECT_FALSE(sameUsername("alice", "alice2"));
    EXPECT_FALSE(sameUsername("alice", "alicf"));
}

TEST(serverFileNames, UploadsKeepOnlyASafeLastElement) {
    struct Case {
        std::string requested;
        std::string stored;  // empty: refused
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"/home/user/report.pdf", "report.pdf"},
        {"C:\\Users\\me\\notes.txt", "notes.txt"},
        {"../../etc/passwd", "passwd"},
        {"dir/.hidden", ".hidden"},
        {"with space.txt", "with space.txt"},
        {"ünïcödé.txt", "ünïcödé.txt"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"a/", ""},
        {"a\\", ""},
        {"/", ""},
        {std::string("a\0b", 3), ""},
        {std::string("dir\0/file", 9), ""},
        {"bad\nname", ""},
        {"esc\x1b[31m", ""},
        {"\xc3\x28", ""},
        {std::string(255, 'n'), std::string(255, 'n')},
        {std::string(256, 'n'), ""},
    };
    for (const Case& c : cases) {
        auto got = uploadFileName(c.requested);
        // An empty expected name marks a case that must be refused.
        if (c.stored.empty()) {
            EXPECT_FALSE(got.ok()) << c.requested;
        } else {
            ASSERT_TRUE(got.ok()) << c.requested << ": " << got.error().message();
            EXPECT_EQ(got.value(), c.stored);
        }
    }
}

TEST(serverFileNames, GetAndDeleteReduceNothing) {
    // These names are refused outright. uploadFileName would instead reduce "/etc/passwd" to
    // "passwd".
    for (const char* bad : {"../x", "x/y", "a\\b", "..", ".", "", "/etc/passwd"}) {
        auto err = checkStoredFileName(bad);
        ASSERT_TRUE(err.has_value()) << bad;
        EXPECT_FALSE(err->message().empty());
    }
    EXPECT_FALSE(checkStoredFileName("notes.txt").has_value());
    // Only a whole "." or ".." is refused, so a name that merely begins with two dots is allowed.
    EXPECT_FALSE(checkStoredFileName("..notes").has_value());
}

}  // namespace
}  // namespace pellar::server
