#include "common/unicode_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pellar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::vector<std::string> fields(std::string_view text) {
    std::vector<std::string> out;
    for (auto f : splitFields(text)) out.emplace_back(f);
    return out;
}

// Every character with the White_Space property.
const std::vector<char32_t>& whiteSpace() {
    static const std::vector<char32_t> all = [] {
        std::vector<char32_t> v = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                   0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
        for (char32_t c = 0x2000; c <= 0x200A; ++c) v.push_back(c);
        return v;
    }();
    return all;
}

TEST(UnicodeText, EveryWhiteSpaceCharacterTrimsAndSplits) {
    for (char32_t c : whiteSpace()) {
        SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c));
        const std::string sp = utf8(c);
        EXPECT_TRUE(isUnicodeSpace(c));

        size_t len = 0;
        EXPECT_EQ(decodeAt(sp, 0, len), c);
        EXPECT_EQ(len, sp.size());

        const std::string text = sp + sp + "a" + sp + "b" + sp;
        EXPECT_EQ(trimSpace(text), "a" + sp + "b");
        EXPECT_THAT(fields(text), ElementsAre("a", "b"));
        EXPECT_EQ(trimSpace(sp), "");
        EXPECT_THAT(fields(sp + sp), IsEmpty());
    }
}

TEST(UnicodeText, LookAlikesAreNotWhiteSpace) {
    // Zero width space, word joiner, zero width no-break space, Mongolian vowel
    // separator (no longer White_Space), and C0/C1 controls outside the property.
    for (char32_t c : {char32_t{0x200B}, char32_t{0x2060}, char32_t{0xFEFF}, char32_t{0x180E},
                       char32_t{0x00}, char32_t{0x1C}, char32_t{0x1F}, char32_t{0x84}, char32_t{0x86},
                       char32_t{0x7F}, char32_t{0x1FFF}, char32_t{0x200C}, char32_t{0x3001}}) {
        SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c));
        const std::string ch = utf8(c);
        EXPECT_FALSE(isUnicodeSpace(c));
        EXPECT_EQ(trimSpace(ch + "x" + ch), ch + "x" + ch);
        EXPECT_THAT(fields(" x" + ch + "y "), ElementsAre("x" + ch + "y"));
        EXPECT_THAT(fields(ch), ElementsAre(ch));
    }
}

TEST(UnicodeText, InvalidBytesAreKeptWholeAsNonSpace) {
    const std::string invalid[] = {
        "\xA0",              // trailing byte of NBSP on its own
        "\x85",              // trailing byte of NEL on its own
        "\xC2",              // lead byte of NBSP with nothing after it
        "\xC0\xA0",          // overlong form of a space-like character
        "\xC0\x80",          // overlong NUL
        "\xE3\x80",          // U+3000 cut short
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xFF",
        "\xFE",
    };
    for (const auto& bad : invalid) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        EXPECT_EQ(trimSpace(" " + bad + "\t"), bad);
        EXPECT_EQ(trimSpace(utf8(0x3000) + bad + utf8(0xA0)), bad);
        EXPECT_EQ(trimSpace(bad), bad);
        EXPECT_THAT(fields("a " + bad + " b"), ElementsAre("a", bad, "b"));
        EXPECT_THAT(fields("x" + bad + "y"), ElementsAre("x" + bad + "y"));
        EXPECT_THAT(fields(bad + utf8(0x2028) + bad), ElementsAre(bad, bad));
    }
}

TEST(UnicodeText, DecodeAtGivesCharacterAndLength) {
    struct Case {
        std::string text;
        size_t pos;
        char32_t cp;
        size_t len;
    };
    const Case cases[] = {
        {"a", 0, U'a', 1},
        {"x\xC3\xBC", 1, 0xFC, 2},
        {"\xE2\x82\xAC", 0, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
        {"\xE2\x82\xAC", 1, INVALID_UTF8, 1},  // starts on a continuation byte
        {"\xE0\x80\x80", 0, INVALID_UTF8, 1},  // overlong
        {"\xF0\x8F\xBF\xBF", 0, INVALID_UTF8, 1},
        {"\xC2\x41", 0, INVALID_UTF8, 1},  // continuation byte missing
        {"\xF5\x80\x80\x80", 0, INVALID_UTF8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        size_t len = 99;
        EXPECT_EQ(decodeAt(c.text, c.pos, len), c.cp);
        EXPECT_EQ(len, c.len);
    }
}

TEST(UnicodeText, TrimFromTheEndDoesNotSplitCharacters) {
    // Bytes before a trailing space must not be taken for part of it, and a trailing
    // byte run that only ends like a space is not one.
    EXPECT_EQ(trimSpace("\xE3\xC2\xA0"), "\xE3");
    EXPECT_EQ(trimSpace("a\x80\x80"), "a\x80\x80");
    EXPECT_EQ(trimSpace("a\xA0"), "a\xA0");
    EXPECT_EQ(trimSpace("\xE3\x80\x80\xE3\x80\x80z\xE3\x80\x80"), "z");
}

TEST(UnicodeText, MixedRunsGiveNoEmptyFields) {
    const std::string text = "\t " + utf8(0x3000) + "/msg" + utf8(0xA0) + " \r\n" + utf8(0x2028) + "bob" +
                             utf8(0x205F) + utf8(0x1680) + "hi" + utf8(0x85) + "there  \n";
    EXPECT_THAT(fields(text), ElementsAre("/msg", "bob", "hi", "there"));
    EXPECT_THAT(fields(""), IsEmpty());
    EXPECT_EQ(trimSpace(""), "");
    EXPECT_EQ(trimSpace(" \t\n" + utf8(0x3000)), "");
}

TEST(UnicodeText, JoinWords) {
    std::vector<std::string_view> words = {"/msg", "bob", "hello", "there"};
    EXPECT_EQ(joinWords(words), "/msg bob hello there");
    EXPECT_EQ(joinWords(words, 2), "hello there");
    EXPECT_EQ(joinWords(words, 3), "there");
    EXPECT_EQ(joinWords(words, 4), "");
    EXPECT_EQ(joinWords(words, 9), "");
    EXPECT_EQ(joinWords({}), "");
    // Split then join collapses any run of white space to one space.
    EXPECT_EQ(joinWords(splitFields("  a\t\tb" + utf8(0x3000) + utf8(0x2003) + "c  ")), "a b c");
}

}  // namespace
}  // namespace pellar
