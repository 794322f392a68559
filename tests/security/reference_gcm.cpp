/*
 * Implements AES-GCM sealing and opening directly on OpenSSL's EVP interface, with a freshly
 * allocated cipher context for each call. Both entry points go through init, which picks AES-128,
 * -192 or -256 from the key length, sets the nonce length and then loads the key and nonce.
 * Additional data is fed in before the message. The tag sits right after the ciphertext in one
 * buffer. The context is freed by the unique_ptr deleter on every return path, including the early
 * error returns.
 */
#include "reference_gcm.h"

#include <openssl/evp.h>

#include <memory>

#include "security/openssl_error.h"

namespace pellar {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Key length in bytes picks the cipher. Any other length, such as 20, gives nullptr, which init
// reports as an invalid key size.
const EVP_CIPHER* cipherFor(size_t keySize) {
    switch (keySize) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: return nullptr;
    }
}

// Sets up `ctx` for one operation with the nonce length before the nonce itself.
Status init(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView key, ByteView nonce) {
    const EVP_CIPHER* cipher = cipherFor(key.size());
    if (cipher == nullptr) return Error("invalid key size " + std::to_string(key.size()));
    if (nonce.empty()) return Error("empty nonce");
    // The first call fixes cipher and direction with no key or IV yet. The third passes a null
    // cipher and -1 so that those earlier choices are kept and only key and nonce are loaded.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
        return opensslError("cipher initialisation failed");
    }
    // An empty Status means success, so callers test it with `if (auto err = ...)`.
    return std::nullopt;
}

}  // namespace

Result<Bytes> gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, size_t tagSize) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return opensslError("out of memory");
    if (auto err = init(ctx.get(), true, key, nonce)) return *err;
    int len = 0;
    // With a null output buffer, EncryptUpdate takes these bytes as authenticated data only. The
    // call is skipped when there is none.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return opensslError("sealing failed");
    }
    // GCM ciphertext is as long as the plaintext, so 5 plaintext bytes with tagSize 16 give a
    // 21-byte buffer whose last 16 bytes receive the tag.
    Bytes out(plaintext.size() + tagSize);
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return opensslError("sealing failed");
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                            out.data() + plaintext.size()) != 1) {
        return opensslError("sealing failed");
    }
    return out;
}

Result<Bytes> gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed, size_t tagSize) {
    // A buffer shorter than the tag is refused with the same message as a wrong tag.
    if (sealed.size() < tagSize) return Error("message authentication failed");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return opensslError("out of memory");
    if (auto err = init(ctx.get(), false, key, nonce)) return *err;
    // For example, 21 sealed bytes with a 16-byte tag leave 5 bytes of ciphertext.
    size_t ctSize = sealed.size() - tagSize;
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return opensslError("message authentication failed");
    }
    Bytes out(ctSize);
    // Plaintext is written out before the tag is checked, but it is returned only if the final
    // step verifies.
    if (ctSize > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(ctSize)) != 1) {
        return opensslError("message authentication failed");
    }
    // OpenSSL does not change the tag buffer; the cast only satisfies its signature.
    auto* tag = const_cast<uint8_t*>(sealed.data() + ctSize);
    // The expected tag must be set before DecryptFinal_ex, which compares it and returns other
    // than 1 on a mismatch.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + ctSize, &len) != 1) {
        // A wrong tag leaves nothing on the error queue; say what happened.
        return opensslError("message authentication failed");
    }
    return out;
}

}  // namespace pellar
