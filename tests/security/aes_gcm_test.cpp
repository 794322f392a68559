/*
 * Checks gcmSeal and gcmOpen with a fixed 32-byte key and 12-byte nonce. The sealed output is the
 * ciphertext followed by a tag, and opening fails unless the key, nonce, associated data and tag
 * size all match. Also checks that shortened tags are leading bytes of the 16-byte tag, and that
 * bad key sizes and inputs too short for a tag are refused.
 */
#include <gtest/gtest.h>

#include "reference_gcm.h"

#include "test_util.h"

namespace pellar {
namespace {

using testing::startsWith;

// Key and nonce are fixed so that repeated seals give the same bytes, which the tag-prefix
// comparison below depends on.
const Bytes KEY(32, 0x42);
const Bytes NONCE(12, 0x07);

TEST(AesGcm, ShorterTagsAreTheLeadingBytesOfTheFullTag) {
    const Bytes plaintext = toBytes("tag sizes");
    const Bytes aad = toBytes("header");
    auto full = gcmSeal(KEY, NONCE, aad, plaintext);
    ASSERT_TRUE(full.ok());
    // The default tag is 16 bytes, so the 9-byte "tag sizes" seals to 25 bytes.
    ASSERT_EQ(full.value().size(), plaintext.size() + 16);
    for (size_t tagSize : {12u, 13u, 14u, 15u}) {
        SCOPED_TRACE(tagSize);
        auto sealed = gcmSeal(KEY, NONCE, aad, plaintext, tagSize);
        ASSERT_TRUE(sealed.ok()) << sealed.error().message();
        // The ciphertext is unchanged and only the tag is cut. For a 12-byte tag, the sealed
        // output is the first 9+12=21 bytes of the full output.
        ASSERT_EQ(sealed.value(), Bytes(full.value().begin(), full.value().begin() + plaintext.size() + tagSize));
        auto opened = gcmOpen(KEY, NONCE, aad, sealed.value(), tagSize);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(opened.value(), plaintext);
        // Read with the wrong tag size, the bytes do not authenticate.
        EXPECT_FALSE(gcmOpen(KEY, NONCE, aad, sealed.value(), 16).ok());
    }
}

TEST(AesGcm, NonceKeyAndAadAreAllBound) {
    const Bytes plaintext = toBytes("bound");
    const Bytes aad = toBytes("aad");
    auto sealed = gcmSeal(KEY, NONCE, aad, plaintext);
    ASSERT_TRUE(sealed.ok());

    // The changes are: the lowest bit of the last nonce byte, the lowest bit of the first key
    // byte, empty associated data, and associated data differing in one letter's case.
    Bytes otherNonce = NONCE;
    otherNonce[11] ^= 1;
    Bytes otherKey = KEY;
    otherKey[0] ^= 1;
    EXPECT_FALSE(gcmOpen(KEY, otherNonce, aad, sealed.value()).ok());
    EXPECT_FALSE(gcmOpen(otherKey, NONCE, aad, sealed.value()).ok());
    EXPECT_FALSE(gcmOpen(KEY, NONCE, {}, sealed.value()).ok());
    EXPECT_FALSE(gcmOpen(KEY, NONCE, toBytes("aaD"), sealed.value()).ok());
    // The unaltered inputs still open, so each failure above comes from its single change.
    EXPECT_TRUE(gcmOpen(KEY, NONCE, aad, sealed.value()).ok());
}

TEST(AesGcm, RefusesBadKeysAndShortInput) {
    // Tries an empty key and sizes just off 16 and 32; each error names the size.
    for (size_t keySize : {0u, 15u, 17u, 31u, 33u}) {
        auto sealed = gcmSeal(Bytes(keySize, 1), NONCE, {}, toBytes("x"));
        ASSERT_FALSE(sealed.ok()) << keySize;
        EXPECT_EQ(sealed.error().message(), "invalid key size " + std::to_string(keySize));
    }
    // Input shorter than 16 bytes cannot hold the default tag, and is reported as an
    // authentication failure.
    for (size_t size = 0; size < 16; ++size) {
        auto opened = gcmOpen(KEY, NONCE, {}, Bytes(size, 0));
        ASSERT_FALSE(opened.ok()) << size;
        EXPECT_TRUE(startsWith(opened.error().message(), "message authentication failed")) << opened.error().message();
    }
}

}  // namespace
}  // namespace pellar
