// The key pair, shared key and cipher of one connection: ECDH on P-256, SHA-256 of
// the shared secret as the AES-256-GCM key, and sealed envelopes of
// nonce (12 bytes) | ciphertext | tag (16 bytes).
#pragma once

#include <memory>
#include <shared_mutex>

#include "common/error.h"
#include "protocol/bytes.h"
#include "security/gcm_cipher.h"
#include "security/nonce_source.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace pellar {

class EncryptionManager {
public:
    // A manager with a fresh key pair from the secure random source; not ready yet.
    static Result<std::unique_ptr<EncryptionManager>> NewEncryptionManager();

    // A manager over a given private scalar (big-endian), for known-answer checks.
    static Result<std::unique_ptr<EncryptionManager>> FromPrivateKey(ByteView scalar);

    ~EncryptionManager();
    EncryptionManager(const EncryptionManager&) = delete;
    EncryptionManager& operator=(const EncryptionManager&) = delete;

    // The public key as an uncompressed point: 0x04, X, Y (65 bytes).
    Bytes GetPublicKey() const { return publicKey_; }

    // Agrees the shared key from the peer's 65-byte uncompressed public key.
    Status SetSharedSecret(ByteView peerPublicKeyBytes);

    bool IsReady() const;

    Result<Bytes> Encrypt(ByteView plaintext) const;
    Result<Bytes> Decrypt(ByteView data) const;

private:
    EncryptionManager(EVP_PKEY* privateKey, Bytes publicKey);

    EVP_PKEY* privateKey_;
    Bytes publicKey_;
    std::unique_ptr<GcmCipher> gcm_;  // keyed with SHA-256 of the shared secret
    bool isKeySet_ = false;
    mutable NonceSource nonces_;
    mutable std::shared_mutex mutex_;
};

}  // namespace pellar
