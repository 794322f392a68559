/*
 * Hands out random bytes from a 4 KiB buffer that RAND_bytes refills in bulk; one mutex covers the
 * buffer and its cursor, so concurrent callers never receive the same bytes.
 */
#include "security/nonce_source.h"

#include <openssl/rand.h>

#include <algorithm>

#include "security/openssl_error.h"

namespace pellar {

Status NonceSource::fill(uint8_t* out, size_t size) {
    std::lock_guard lock(mutex_);
    while (size > 0) {
        // A request larger than what is left drains the buffer, refills it and goes on; if a
        // refill fails, bytes already copied stay in `out`.
        if (used_ == BUFFER_SIZE) {
            if (RAND_bytes(buffer_.data(), static_cast<int>(BUFFER_SIZE)) != 1) {
                return opensslError("random source failed");
            }
            used_ = 0;
        }
        size_t take = std::min(size, BUFFER_SIZE - used_);
        std::copy_n(buffer_.data() + used_, take, out);
        used_ += take;
        out += take;
        size -= take;
    }
    return std::nullopt;
}

}  // namespace pellar
