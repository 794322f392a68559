// Trimming and splitting UTF-8 text at Unicode white space (the White_Space property).
// Bytes that are not valid UTF-8 count as non-space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellar {

bool isUnicodeSpace(char32_t c);

constexpr char32_t INVALID_UTF8 = 0xFFFFFFFF;

// Decodes the character at `pos` and sets `len` to its byte length. A byte that does
// not begin a valid sequence decodes as INVALID_UTF8 with a length of 1.
char32_t decodeAt(std::string_view s, size_t pos, size_t& len);

// Removes leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// Cuts the text at every run of white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view text);

// Joins words with one space between neighbours.
std::string joinWords(const std::vector<std::string_view>& words, size_t first = 0);

}  // namespace pellar
