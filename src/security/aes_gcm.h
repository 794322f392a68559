// AES-GCM sealing and opening with a caller-given nonce. Every call works on a cipher
// context of its own, so any number of tasks may seal and open at once.
#pragma once

#include "common/error.h"
#include "protocol/bytes.h"

namespace pellar {

// Gives the ciphertext followed by a tag of `tagSize` bytes. Keys of 16, 24 or 32 bytes.
Result<Bytes> gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, size_t tagSize = 16);

// Opens ciphertext followed by a tag of `tagSize` bytes; fails on any alteration.
Result<Bytes> gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed, size_t tagSize = 16);

}  // namespace pellar
