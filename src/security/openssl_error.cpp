/*
 * Turns OpenSSL's error queue into one Error, joining the text of each entry with "; ".
 */
#include "security/openssl_error.h"

#include <openssl/err.h>

namespace pellar {

Error opensslError(const std::string& fallback) {
    std::string text;
    unsigned long code;
    // Reading the queue also empties it, so a later failure does not report these entries.
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return Error(text.empty() ? fallback : text);
}

}  // namespace pellar
