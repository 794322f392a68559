#include "security/gcm_cipher.h"

#include <openssl/evp.h>

#include "security/openssl_error.h"

namespace pellar {

// Gives the context back to the pool on every way out; a context whose operation
// failed midway is still fit for reuse, since each use sets its nonce afresh.
struct GcmCipher::Lease {
    const GcmCipher& owner;
    bool encrypt;
    EVP_CIPHER_CTX* ctx;
    ~Lease() {
        if (ctx != nullptr) owner.give(encrypt, ctx);
    }
};

Result<std::unique_ptr<GcmCipher>> GcmCipher::create(ByteView key) {
    if (key.size() != KEY_SIZE) return Error("invalid key size " + std::to_string(key.size()));
    std::unique_ptr<GcmCipher> cipher(new GcmCipher(Bytes(key.begin(), key.end())));
    // Building a context proves the key usable before anything is sealed with it.
    auto ctx = cipher->take(true);
    if (!ctx.ok()) return ctx.error();
    cipher->give(true, ctx.value());
    return cipher;
}

GcmCipher::~GcmCipher() {
    for (auto* ctx : sealers_) EVP_CIPHER_CTX_free(ctx);
    for (auto* ctx : openers_) EVP_CIPHER_CTX_free(ctx);
}

Result<EVP_CIPHER_CTX*> GcmCipher::take(bool encrypt) const {
    {
        std::lock_guard lock(poolMutex_);
        auto& pool = encrypt ? sealers_ : openers_;
        if (!pool.empty()) {
            EVP_CIPHER_CTX* ctx = pool.back();
            pool.pop_back();
            return ctx;
        }
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return opensslError("out of memory");
    // The default nonce length of GCM is 12 bytes, the one every datagram uses.
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return opensslError("cipher initialisation failed");
    }
    return ctx;
}

void GcmCipher::give(bool encrypt, EVP_CIPHER_CTX* ctx) const {
    std::lock_guard lock(poolMutex_);
    (encrypt ? sealers_ : openers_).push_back(ctx);
}

Status GcmCipher::seal(ByteView nonce, ByteView plaintext, uint8_t* out) const {
    if (nonce.size() != NONCE_SIZE) return Error("nonce must be 12 bytes");
    auto taken = take(true);
    if (!taken.ok()) return taken.error();
    Lease lease{*this, true, taken.value()};
    int len = 0;
    if (EVP_EncryptInit_ex(lease.ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (!plaintext.empty() &&
         EVP_EncryptUpdate(lease.ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(lease.ctx, out + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(lease.ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + plaintext.size()) != 1) {
        return opensslError("sealing failed");
    }
    return std::nullopt;
}

Status GcmCipher::open(ByteView nonce, ByteView sealed, uint8_t* out) const {
    if (nonce.size() != NONCE_SIZE) return Error("nonce must be 12 bytes");
    if (sealed.size() < TAG_SIZE) return Error("message authentication failed");
    auto taken = take(false);
    if (!taken.ok()) return taken.error();
    Lease lease{*this, false, taken.value()};
    const size_t ctSize = sealed.size() - TAG_SIZE;
    // OpenSSL does not change the tag buffer; the cast only satisfies its signature.
    auto* tag = const_cast<uint8_t*>(sealed.data() + ctSize);
    int len = 0;
    if (EVP_DecryptInit_ex(lease.ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (ctSize > 0 && EVP_DecryptUpdate(lease.ctx, out, &len, sealed.data(), static_cast<int>(ctSize)) != 1) ||
        EVP_CIPHER_CTX_ctrl(lease.ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) != 1 ||
        EVP_DecryptFinal_ex(lease.ctx, out + ctSize, &len) != 1) {
        // A wrong tag leaves nothing on the error queue; say what happened.
        return opensslError("message authentication failed");
    }
    return std::nullopt;
}

}  // namespace pellar
