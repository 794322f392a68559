// Known-answer checks against the Wycheproof vectors for P-256 ECDH and AES-GCM.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "reference_gcm.h"
#include "security/encryption_manager.h"
#include "security/gcm_cipher.h"
#include "test_util.h"

namespace pellar {
namespace {

using nlohmann::json;
using testing::fromHex;
using testing::sha256;
using testing::startsWith;

// The file is looked up under PELLAR_VECTORS_DIR. A file that cannot be opened gives nullopt,
// while malformed JSON throws from json::parse.
std::optional<json> loadVectors(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(PELLAR_VECTORS_DIR) / name;
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return json::parse(in);
}

// The macro belongs in a test body, because GTEST_SKIP returns from the enclosing function and so
// stops the rest of the test when the file is absent.
#define LOAD_OR_SKIP(var, name)                                                                  \
    auto var = loadVectors(name);                                                                \
    if (!var) GTEST_SKIP() << "Wycheproof vectors not found: " << PELLAR_VECTORS_DIR << "/" << name \
                           << " is missing, so the known-answer checks cannot run";

// These are the two message prefixes accepted as a refusal of the peer's key. Any other error text
// fails the check.
bool isInvalidPeerError(const std::string& message) {
    return startsWith(message, "invalid peer public key: ") || startsWith(message, "failed to compute shared secret: ");
}

// Each case builds a manager from the vector's private key and gives it the vector's point. Valid
// cases must yield a session key derived from the expected shared secret, and all others must be
// refused.
TEST(WycheproofEcdh, SharedKeysMatchAndBadPointsAreRefused) {
    LOAD_OR_SKIP(vectors, "ecdh_secp256r1_ecpoint_test.json");
    int valid = 0, refused = 0;
    for (const auto& group : vectors->at("testGroups")) {
        ASSERT_EQ(group.at("curve"), "secp256r1");
        for (const auto& t : group.at("tests")) {
            const int id = t.at("tcId");
            // The trace adds the case id and its comment to any failure inside this iteration.
            SCOPED_TRACE(::testing::Message() << "tcId " << id << " (" << t.at("comment").get<std::string>() << ")");
            const std::string result = t.at("result");
            const Bytes privateKey = fromHex(t.at("private").get<std::string>());
            const Bytes peer = fromHex(t.at("public").get<std::string>());

            auto manager = EncryptionManager::FromPrivateKey(privateKey);
            ASSERT_TRUE(manager.ok()) << manager.error().message();
            EncryptionManager& m = *manager.value();
            // 65 bytes is the uncompressed P-256 encoding: a 0x04 prefix and two 32-byte
            // coordinates.
            ASSERT_EQ(m.GetPublicKey().size(), 65u);
            Status status = m.SetSharedSecret(peer);

            if (result == "valid") {
                // Status holds an error only on failure, so false here means the point was taken.
                ASSERT_FALSE(status) << status->message();
                ASSERT_TRUE(m.IsReady());
                // The session key is SHA-256 of the shared secret: a seal made by the
                // manager opens with that key.
                const Bytes key = sha256(fromHex(t.at("shared").get<std::string>()));
                const Bytes message = toBytes("tcId " + std::to_string(id));
                auto sealed = m.Encrypt(message);
                ASSERT_TRUE(sealed.ok()) << sealed.error().message();
                const ByteView s(sealed.value());
                // The manager's output is split into a 12-byte nonce, then ciphertext and a
                // 16-byte tag (the default tagSize), with no additional data. Opening it with the
                // reference code ties the manager's key to the vector's shared secret.
                auto opened = gcmOpen(key, s.first(12), {}, s.subspan(12));
                ASSERT_TRUE(opened.ok()) << "sealed under another key: " << opened.error().message();
                EXPECT_EQ(opened.value(), message);
                ++valid;
            } else {
                // Invalid points, and "acceptable" compressed ones: only an
                // uncompressed point on the curve is taken.
                ASSERT_TRUE(status) << result << " public key was accepted";
                EXPECT_TRUE(isInvalidPeerError(status->message())) << status->message();
                EXPECT_FALSE(m.IsReady());
                ++refused;
            }
        }
    }
    // Requiring both counts above zero catches a file whose cases all fall on one side.
    EXPECT_GT(valid, 0);
    EXPECT_GT(refused, 0);
    std::cout << "ECDH vectors: " << valid << " agreed, " << refused << " refused\n";
}

TEST(WycheproofAesGcm, SealAndOpenMatchKnownAnswers) {
    LOAD_OR_SKIP(vectors, "aes_gcm_test.json");
    int valid = 0, invalid = 0, cipherChecked = 0;
    for (const auto& group : vectors->at("testGroups")) {
        // Only groups with a 96-bit IV and a 128-bit tag run; the tag size matches the reference
        // functions' default of 16 bytes.
        if (group.at("ivSize") != 96 || group.at("tagSize") != 128) continue;
        for (const auto& t : group.at("tests")) {
            SCOPED_TRACE(::testing::Message() << "tcId " << t.at("tcId").get<int>() << " key size "
                                              << group.at("keySize").get<int>());
            const Bytes key = fromHex(t.at("key").get<std::string>());
            const Bytes iv = fromHex(t.at("iv").get<std::string>());
            const Bytes aad = fromHex(t.at("aad").get<std::string>());
            const Bytes msg = fromHex(t.at("msg").get<std::string>());
            // The vectors give ciphertext and tag separately. Appended together they form the
            // layout gcmOpen reads.
            Bytes sealed = fromHex(t.at("ct").get<std::string>());
            appendBytes(sealed, fromHex(t.at("tag").get<std::string>()));

            // Opening is done before the branch, so both outcomes use the same result.
            auto opened = gcmOpen(key, iv, aad, sealed);
            if (t.at("result") == "valid") {
                // For a fixed key, nonce and additional data, GCM output is deterministic, so
                // sealing must reproduce the vector's bytes exactly.
                auto seal = gcmSeal(key, iv, aad, msg);
                ASSERT_TRUE(seal.ok()) << seal.error().message();
                EXPECT_EQ(seal.value(), sealed);
                ASSERT_TRUE(opened.ok()) << opened.error().message();
                EXPECT_EQ(opened.value(), msg);
                ++valid;
            } else {
                EXPECT_FALSE(opened.ok()) << "altered message opened";
                ++invalid;
            }

            // The connection's own cipher: 256-bit keys, no additional data.
            if (key.size() != GcmCipher::KEY_SIZE || !aad.empty()) continue;
            auto cipher = GcmCipher::create(key);
            ASSERT_TRUE(cipher.ok()) << cipher.error().message();
            // The buffer is sized to the ciphertext alone, because open writes the plaintext
            // straight into it.
            Bytes out(sealed.size() - GcmCipher::TAG_SIZE);
            auto openErr = cipher.value()->open(iv, sealed, out.data());
            if (t.at("result") == "valid") {
                Bytes resealed(msg.size() + GcmCipher::TAG_SIZE);
                // seal writes ciphertext and tag into resealed and returns a status that is empty
                // on success.
                EXPECT_FALSE(cipher.value()->seal(iv, msg, resealed.data()));
                EXPECT_EQ(resealed, sealed);
                EXPECT_FALSE(openErr);
                EXPECT_EQ(out, msg);
                ++cipherChecked;
            } else {
                EXPECT_TRUE(openErr) << "altered message opened";
                // A context that failed goes back to the pool and must still work.
                Bytes again(msg.size() + GcmCipher::TAG_SIZE);
                // The failed vector's nonce and message are reused for a fresh round trip on the
                // same cipher.
                ASSERT_FALSE(cipher.value()->seal(iv, msg, again.data()));
                Bytes back(msg.size());
                EXPECT_FALSE(cipher.value()->open(iv, again, back.data()));
                EXPECT_EQ(back, msg);
                ++cipherChecked;
            }
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
    EXPECT_GT(cipherChecked, 0);
    std::cout << "AES-GCM vectors: " << valid << " valid, " << invalid << " invalid, " << cipherChecked
              << " through the connection cipher\n";
}

// Groups with ivSize 0 carry empty IVs. Both reference functions must refuse them, and init's
// empty-nonce check does so before anything is encrypted.
TEST(WycheproofAesGcm, EmptyNonceIsRefused) {
    LOAD_OR_SKIP(vectors, "aes_gcm_test.json");
    int checked = 0;
    for (const auto& group : vectors->at("testGroups")) {
        if (group.at("ivSize") != 0) continue;
        for (const auto& t : group.at("tests")) {
            const Bytes key = fromHex(t.at("key").get<std::string>());
            const Bytes msg = fromHex(t.at("msg").get<std::string>());
            Bytes sealed = fromHex(t.at("ct").get<std::string>());
            appendBytes(sealed, fromHex(t.at("tag").get<std::string>()));
            EXPECT_FALSE(gcmSeal(key, {}, {}, msg).ok());
            EXPECT_FALSE(gcmOpen(key, {}, {}, sealed).ok());
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace pellar
