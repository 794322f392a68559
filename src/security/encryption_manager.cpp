/*
 * Holds one P-256 key pair and, once the peer's public key arrives, an AES-256-GCM key taken from
 * the SHA-256 of their ECDH secret. A manager is made by generating a fresh key or importing a
 * private scalar. SetSharedSecret must succeed before Encrypt or Decrypt do anything but fail. A
 * shared mutex lets many encrypts and decrypts run at once, while SetSharedSecret replaces the
 * cipher exclusively. Sealed data is laid out as a 12-byte nonce, the ciphertext, then a 16-byte
 * tag.
 */
#include "security/encryption_manager.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <mutex>

#include "protocol/codes.h"
#include "security/openssl_error.h"

namespace pellar {
namespace {

constexpr char CURVE[] = "prime256v1";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Asks for the raw public point into a 65-byte buffer and gives an empty vector on failure. The
// caller rejects any size other than 65.
Bytes encodedPublicKey(EVP_PKEY* key) {
    Bytes out(PUBLIC_KEY_SIZE);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// Parses and validates the peer's point: uncompressed form only, on the curve.
Result<Pkey> parsePeerKey(ByteView bytes) {
    if (bytes.size() != PUBLIC_KEY_SIZE) {
        return Error("public key must be 65 bytes, got " + std::to_string(bytes.size()));
    }
    if (bytes[0] != 0x04) return Error("public key is not an uncompressed point");
    // The OSSL_PARAM constructors take non-const pointers, so the curve name and the key bytes are
    // copied into local storage the params can point at. Both outlive the import below.
    char group[sizeof CURVE];
    std::copy(std::begin(CURVE), std::end(CURVE), group);
    Bytes copy(bytes.begin(), bytes.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return opensslError("point is not on the curve");
    }
    Pkey peer(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    // Import alone does not prove the point usable, so the public check runs on the built key
    // before any agreement.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return opensslError("point is not a valid public key");
    return peer;
}

Result<Bytes> deriveSecret(EVP_PKEY* privateKey, EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
    size_t len = 0;
    // The first derive call, with a null buffer, only reports the secret's length; the second
    // fills it.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
        return opensslError("key agreement failed");
    }
    Bytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return opensslError("key agreement failed");
    secret.resize(len);
    return secret;
}

// The uncompressed point scalar·G; empty when the scalar gives no usable point.
Bytes publicPointOf(const BIGNUM* scalar) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
    Bytes out(PUBLIC_KEY_SIZE);
    if (point == nullptr || EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
            PUBLIC_KEY_SIZE) {
        // A zero scalar gives the point at infinity, which encodes as a single byte. The length
        // test then fails, and the empty result signals an unusable key.
        out.clear();
    }
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return out;
}

}  // namespace

EncryptionManager::EncryptionManager(EVP_PKEY* privateKey, Bytes publicKey)
    : privateKey_(privateKey), publicKey_(std::move(publicKey)) {}

// The manager owns the key handed to its constructor and frees it here.
EncryptionManager::~EncryptionManager() { EVP_PKEY_free(privateKey_); }

Result<std::unique_ptr<EncryptionManager>> EncryptionManager::NewEncryptionManager() {
    EVP_PKEY* key = EVP_EC_gen(CURVE);
    if (key == nullptr) return Error("failed to generate private key", opensslError("key generation failed"));
    Bytes publicKey = encodedPublicKey(key);
    if (publicKey.size() != PUBLIC_KEY_SIZE) {
        // Freed here because no manager exists yet to own the key.
        EVP_PKEY_free(key);
        return Error("failed to generate private key", Error("public key is not an uncompressed point"));
    }
    return std::unique_ptr<EncryptionManager>(new EncryptionManager(key, std::move(publicKey)));
}

Result<std::unique_ptr<EncryptionManager>> EncryptionManager::FromPrivateKey(ByteView scalar) {
    // The scalar is read as a big-endian number.
    BIGNUM* bn = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    // The import does not derive the public point from the scalar: it is given too.
    Bytes publicKey = bn != nullptr ? publicPointOf(bn) : Bytes{};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (bn != nullptr && !publicKey.empty() && bld != nullptr &&
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, CURVE, 0) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) == 1) {
        params = OSSL_PARAM_BLD_to_param(bld);
    }
    EVP_PKEY* key = nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    bool ok = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) == 1;
    // Every resource is released on both paths; freeing null is harmless for these calls.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    if (!ok) return Error("invalid private key", opensslError("import failed"));
    return std::unique_ptr<EncryptionManager>(new EncryptionManager(key, std::move(publicKey)));
}

Status EncryptionManager::SetSharedSecret(ByteView peerPublicKeyBytes) {
    // The exclusive lock is held across the whole derivation so that readers never see gcm_
    // replaced without isKeySet_, or the reverse.
    std::unique_lock lock(mutex_);
    auto peer = parsePeerKey(peerPublicKeyBytes);
    if (!peer.ok()) return Error("invalid peer public key", peer.error());
    auto secret = deriveSecret(privateKey_, peer.value().get());
    if (!secret.ok()) return Error("failed to compute shared secret", secret.error());

    Bytes key(32);
    unsigned int len = 0;
    // SHA-256 of the P-256 secret gives exactly the 32 bytes an AES-256 key needs.
    if (EVP_Digest(secret.value().data(), secret.value().size(), key.data(), &len, EVP_sha256(), nullptr) != 1) {
        return Error("failed to create AES cipher", opensslError("SHA-256 failed"));
    }
    // The key is used directly as the AES-256 key, with no further derivation.
    auto gcm = GcmCipher::create(key);
    // The key is wiped whether or not the cipher was built.
    OPENSSL_cleanse(key.data(), key.size());
    if (!gcm.ok()) return Error("failed to create GCM", gcm.error());
    gcm_ = std::move(gcm.value());
    isKeySet_ = true;
    // An empty Status means success.
    return std::nullopt;
}

bool EncryptionManager::IsReady() const {
    std::shared_lock lock(mutex_);
    return isKeySet_;
}

Result<Bytes> EncryptionManager::Encrypt(ByteView plaintext) const {
    std::shared_lock lock(mutex_);
    if (!isKeySet_) return Error("encryption not ready: shared secret not established");
    // One buffer holds the whole envelope: a 100-byte plaintext gives 12 + 100 + 16 = 128 bytes,
    // nonce first, with ciphertext and tag written after it.
    Bytes out(NONCE_SIZE + plaintext.size() + TAG_SIZE);
    if (auto err = nonces_.fill(out.data(), NONCE_SIZE)) return Error("failed to generate nonce", *err);
    if (auto err = gcm_->seal(ByteView(out).first(NONCE_SIZE), plaintext, out.data() + NONCE_SIZE)) return *err;
    return out;
}

Result<Bytes> EncryptionManager::Decrypt(ByteView data) const {
    std::shared_lock lock(mutex_);
    if (!isKeySet_) return Error("decryption not ready: shared secret not established");
    if (data.size() < NONCE_SIZE) return Error("data too short for nonce");
    // Everything after the nonce goes to open as ciphertext plus tag; a 128-byte envelope leaves
    // room for 100 plaintext bytes.
    Bytes plaintext(data.size() >= SEAL_OVERHEAD ? data.size() - SEAL_OVERHEAD : 0);
    if (auto err = gcm_->open(data.first(NONCE_SIZE), data.subspan(NONCE_SIZE), plaintext.data())) {
        return Error("decryption failed", *err);
    }
    return plaintext;
}

}  // namespace pellar
