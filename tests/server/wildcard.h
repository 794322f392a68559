// A small pattern match for expected replies: '*' stands for any run of bytes
// (empty too) and '#' for one or more decimal digits; everything else is literal.
#pragma once

#include <cctype>
#include <string_view>

namespace pellar::server::testing {

inline bool wildcardMatch(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return text.empty();
    char p = pattern.front();
    if (p == '*') {
        for (size_t skip = 0; skip <= text.size(); ++skip) {
            if (wildcardMatch(text.substr(skip), pattern.substr(1))) return true;
        }
        return false;
    }
    if (p == '#') {
        size_t digits = 0;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        for (size_t n = digits; n >= 1; --n) {
            if (wildcardMatch(text.substr(n), pattern.substr(1))) return true;
        }
        return false;
    }
    return !text.empty() && text.front() == p && wildcardMatch(text.substr(1), pattern.substr(1));
}

}  // namespace pellar::server::testing
