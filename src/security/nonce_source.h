// Fresh nonces from the secure random source, drawn from it in bulk: one request to
// the source costs about as much for 4 KiB as for 12 bytes, and every datagram needs
// a nonce. Each byte handed out is used once and never again.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "common/error.h"

namespace pellar {

class NonceSource {
public:
    // Fills `out` with `size` fresh random bytes.
    Status fill(uint8_t* out, size_t size);

private:
    static constexpr size_t BUFFER_SIZE = 4096;

    std::mutex mutex_;
    std::array<uint8_t, BUFFER_SIZE> buffer_{};
    size_t used_ = BUFFER_SIZE;  // empty until the first request
};

}  // namespace pellar
