// Helpers shared by the security tests.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "protocol/bytes.h"

namespace pellar::testing {

// Turns pairs of hex digits in either case into bytes, so "0aFf" gives {0x0a, 0xff}. Empty text
// gives no bytes. An odd length or a non-hex character throws std::invalid_argument.
inline Bytes fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        throw std::invalid_argument("bad hex digit");
    };
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

inline Bytes sha256(ByteView data) {
    Bytes out(32);
    unsigned int len = 0;
    // Throws rather than returning a digest that failed or that is not 32 bytes long.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

inline bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a prefix longer than the text compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace pellar::testing
