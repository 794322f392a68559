// AES-GCM with any key size, nonce and tag size, written on its own (a fresh cipher
// context per call) so that the connection's cipher can be checked against it.
#pragma once

#include "common/error.h"
#include "protocol/bytes.h"

namespace pellar {

// Gives the ciphertext followed by a tag of `tagSize` bytes. Keys of 16, 24 or 32 bytes.
Result<Bytes> gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, size_t tagSize = 16);

// Opens ciphertext followed by a tag of `tagSize` bytes; fails on any alteration.
Result<Bytes> gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed, size_t tagSize = 16);

}  // namespace pellar
