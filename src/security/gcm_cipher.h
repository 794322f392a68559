// AES-256-GCM under one key, for any number of tasks at once. Cipher contexts carry
// per-operation state, so each call works on a context of its own, taken from a pool
// of contexts that already hold the key: a call then only sets its nonce.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "protocol/bytes.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pellar {

class GcmCipher {
public:
    static constexpr size_t KEY_SIZE = 32;
    static constexpr size_t NONCE_SIZE = 12;
    static constexpr size_t TAG_SIZE = 16;

    // Fails when the key is not 32 bytes or the cipher cannot be built with it.
    static Result<std::unique_ptr<GcmCipher>> create(ByteView key);

    ~GcmCipher();
    GcmCipher(const GcmCipher&) = delete;
    GcmCipher& operator=(const GcmCipher&) = delete;

    // Writes the ciphertext and then the tag to `out` (plaintext size + 16 bytes).
    Status seal(ByteView nonce, ByteView plaintext, uint8_t* out) const;
    // Writes the plaintext (sealed size - 16 bytes) to `out`; fails on any alteration.
    Status open(ByteView nonce, ByteView sealed, uint8_t* out) const;

private:
    explicit GcmCipher(Bytes key) : key_(std::move(key)) {}

    struct Lease;
    Result<EVP_CIPHER_CTX*> take(bool encrypt) const;
    void give(bool encrypt, EVP_CIPHER_CTX* ctx) const;

    const Bytes key_;
    mutable std::mutex poolMutex_;
    mutable std::vector<EVP_CIPHER_CTX*> sealers_;
    mutable std::vector<EVP_CIPHER_CTX*> openers_;
};

}  // namespace pellar
