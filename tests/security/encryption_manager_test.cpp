/*
 * Checks EncryptionManager. Each manager holds an elliptic-curve key pair, publishes its public
 * key as a 65-byte uncompressed point, and becomes ready once SetSharedSecret accepts a peer's
 * public key. After that, Encrypt returns 28 bytes more than the plaintext, starting with a
 * 12-byte nonce, and the peer's Decrypt reverses it. Pair builds two managers and exchanges keys
 * both ways, which the round-trip tests need before calling Encrypt or Decrypt. Also covered:
 * errors before agreement, malformed peer keys, altered seals and concurrent use.
 */
#include "security/encryption_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace pellar {
namespace {

using testing::startsWith;

// Records a failure and returns null instead of a value, so callers can ASSERT on the pointer.
std::unique_ptr<EncryptionManager> newManager() {
    auto m = EncryptionManager::NewEncryptionManager();
    if (!m.ok()) ADD_FAILURE() << m.error().message();
    return m.ok() ? std::move(m.value()) : nullptr;
}

// Two managers that have exchanged public keys.
struct Pair {
    std::unique_ptr<EncryptionManager> a = newManager();
    std::unique_ptr<EncryptionManager> b = newManager();
    // Each side derives its secret from the other's public key. Returns false, with the failure
    // already recorded, if a manager is missing or SetSharedSecret returns an error.
    bool agree() {
        if (!a || !b) return false;
        // SetSharedSecret returns an error value on failure and an empty one on success. The comma
        // expression records the failure, then yields false.
        if (auto err = a->SetSharedSecret(b->GetPublicKey())) return ADD_FAILURE() << err->message(), false;
        if (auto err = b->SetSharedSecret(a->GetPublicKey())) return ADD_FAILURE() << err->message(), false;
        return true;
    }
};

TEST(EncryptionManager, NotReadyUntilASharedSecretIsSet) {
    auto m = newManager();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->IsReady());
    auto sealed = m->Encrypt(toBytes("early"));
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().message(), "encryption not ready: shared secret not established");
    // 40 bytes is long enough to hold a nonce, so the error can only be about readiness.
    auto opened = m->Decrypt(Bytes(40, 0));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "decryption not ready: shared secret not established");
}

TEST(EncryptionManager, PublicKeyIsAStableUncompressedPoint) {
    auto a = newManager();
    auto b = newManager();
    ASSERT_TRUE(a && b);
    const Bytes key = a->GetPublicKey();
    // 65 bytes with a leading 0x04 is the uncompressed form. The same manager gives the same key
    // every time, and a second manager generates a different one.
    ASSERT_EQ(key.size(), 65u);
    EXPECT_EQ(key[0], 0x04);
    EXPECT_EQ(a->GetPublicKey(), key);
    EXPECT_NE(b->GetPublicKey(), key);

    // A manager over a known scalar gives that scalar's point: the generator for 1.
    Bytes one(32, 0);
    // The 32-byte big-endian scalar 1, whose public point is the generator. The zero scalar is
    // refused below.
    one[31] = 1;
    auto g = EncryptionManager::FromPrivateKey(one);
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g.value()->GetPublicKey(),
              testing::fromHex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                               "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));

    auto zero = EncryptionManager::FromPrivateKey(Bytes(32, 0));
    ASSERT_FALSE(zero.ok());
    EXPECT_TRUE(startsWith(zero.error().message(), "invalid private key: ")) << zero.error().message();
}

TEST(EncryptionManager, PeersAgreeAndOpenEachOthersSeals) {
    Pair p;
    ASSERT_TRUE(p.agree());
    EXPECT_TRUE(p.a->IsReady());
    EXPECT_TRUE(p.b->IsReady());

    // Texts: a short one, 8000 bytes, and two bytes NUL and 0xFF, which the (pointer, length)
    // constructor keeps whole.
    for (const std::string& text : {std::string("hello"), std::string(8000, 'x'), std::string("\0\xff", 2)}) {
        auto sealed = p.a->Encrypt(toBytes(text));
        ASSERT_TRUE(sealed.ok()) << sealed.error().message();
        // Every seal adds 28 bytes to the text, whatever its length.
        EXPECT_EQ(sealed.value().size(), text.size() + 28);
        auto opened = p.b->Decrypt(sealed.value());
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(toText(opened.value()), text);

        auto back = p.b->Encrypt(toBytes(text));
        ASSERT_TRUE(back.ok());
        auto reopened = p.a->Decrypt(back.value());
        ASSERT_TRUE(reopened.ok()) << reopened.error().message();
        EXPECT_EQ(toText(reopened.value()), text);
    }

    // A third party with its own key pair cannot open them.
    Pair other;
    ASSERT_TRUE(other.a);
    // other.a derives its secret from its own private key and p.b's public key, not from p.a's key
    // pair. Its secret therefore differs from the one p.a seals with, and it cannot open p.a's
    // seal.
    ASSERT_FALSE(other.a->SetSharedSecret(p.b->GetPublicKey()));
    auto sealed = p.a->Encrypt(toBytes("private"));
    ASSERT_TRUE(sealed.ok());
    EXPECT_FALSE(other.a->Decrypt(sealed.value()).ok());
}

TEST(EncryptionManager, SealSizesAndFreshNonces) {
    Pair p;
    ASSERT_TRUE(p.agree());

    auto one = p.a->Encrypt(toBytes("x"));
    ASSERT_TRUE(one.ok());
    // A 1-byte text seals to 1+28=29 bytes.
    EXPECT_EQ(one.value().size(), 29u);

    auto first = p.a->Encrypt(toBytes("same text"));
    auto second = p.a->Encrypt(toBytes("same text"));
    ASSERT_TRUE(first.ok() && second.ok());
    const Bytes& f = first.value();
    const Bytes& s = second.value();
    // Two seals of the same text must differ in their first 12 bytes (the nonce) and in the rest.
    EXPECT_NE(Bytes(f.begin(), f.begin() + 12), Bytes(s.begin(), s.begin() + 12)) << "nonce reused";
    EXPECT_NE(Bytes(f.begin() + 12, f.end()), Bytes(s.begin() + 12, s.end()));

    // Empty plaintext still gives 28 bytes and opens to empty.
    auto empty = p.a->Encrypt({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().size(), 28u);
    auto opened = p.b->Decrypt(empty.value());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(opened.value().empty());
}

TEST(EncryptionManager, DecryptRefusesShortAndAlteredInput) {
    Pair p;
    ASSERT_TRUE(p.agree());

    // Below 12 bytes there is no room for a nonce. From 12 to 27 bytes the nonce fits but the rest
    // cannot authenticate, so the error changes to "decryption failed".
    for (size_t size : {0u, 1u, 11u}) {
        auto opened = p.b->Decrypt(Bytes(size, 0));
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), "data too short for nonce");
    }
    for (size_t size = 12; size < 28; ++size) {
        auto opened = p.b->Decrypt(Bytes(size, 0));
        ASSERT_FALSE(opened.ok()) << size;
        EXPECT_TRUE(startsWith(opened.error().message(), "decryption failed: ")) << opened.error().message();
    }

    auto sealed = p.a->Encrypt(toBytes("flip me"));
    ASSERT_TRUE(sealed.ok());
    // Flips the lowest and then the highest bit of every byte (nonce, ciphertext and tag alike);
    // each single flip must fail.
    for (size_t i = 0; i < sealed.value().size(); ++i) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            Bytes altered = sealed.value();
            altered[i] ^= bit;
            auto opened = p.b->Decrypt(altered);
            ASSERT_FALSE(opened.ok()) << "byte " << i << " altered";
            EXPECT_TRUE(startsWith(opened.error().message(), "decryption failed: ")) << opened.error().message();
        }
    }
    // Cut short or lengthened, it fails as well.
    Bytes cut(sealed.value().begin(), sealed.value().end() - 1);
    EXPECT_FALSE(p.b->Decrypt(cut).ok());
    Bytes longer = sealed.value();
    longer.push_back(0);
    EXPECT_FALSE(p.b->Decrypt(longer).ok());
    // The original still opens, so the two failures come from the length change alone.
    EXPECT_TRUE(p.b->Decrypt(sealed.value()).ok());
}

TEST(EncryptionManager, RefusesPeerKeysThatAreNotUncompressedPointsOnTheCurve) {
    auto peer = newManager();
    ASSERT_TRUE(peer);
    const Bytes good = peer->GetPublicKey();
    ASSERT_EQ(good.size(), 65u);

    // Compressed form: X alone, prefixed 0x02 or 0x03 by the parity of Y's last byte.
    Bytes compressed(good.begin(), good.begin() + 33);
    compressed[0] = static_cast<uint8_t>(0x02 | (good[64] & 1));
    Bytes rawXY(good.begin() + 1, good.end());
    Bytes wrongPrefix = good;
    wrongPrefix[0] = 0x06;  // hybrid form
    Bytes offCurve = good;
    // Flipping the lowest bit of Y moves the point off the curve while keeping a valid-looking
    // length and prefix.
    offCurve[64] ^= 0x01;
    Bytes extraByte = good;
    extraByte.push_back(0x00);
    Bytes allZero(65, 0);
    allZero[0] = 0x04;
    struct Case {
        const char* what;
        Bytes key;
    } cases[] = {
        {"33-byte compressed point", compressed},
        {"64-byte X||Y", rawXY},
        {"first byte not 0x04", wrongPrefix},
        {"point off the curve", offCurve},
        {"valid key plus one byte", extraByte},
        {"zero coordinates", allZero},
        {"empty", {}},
        {"single 0x00 (infinity)", Bytes{0x00}},
    };
    // Each case uses a fresh manager. Each must be refused with the "invalid peer public key: "
    // prefix and leave the manager not ready.
    for (const auto& c : cases) {
        auto m = newManager();
        ASSERT_TRUE(m);
        Status status = m->SetSharedSecret(c.key);
        ASSERT_TRUE(status) << c.what << " was accepted";
        EXPECT_TRUE(startsWith(status->message(), "invalid peer public key: ")) << c.what << ": " << status->message();
        EXPECT_FALSE(m->IsReady()) << c.what;
    }

    // The same manager still takes the good key afterwards.
    auto m = newManager();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->SetSharedSecret(offCurve));
    // The refused key returns an error and the good key an empty one, after which the manager is
    // ready.
    EXPECT_FALSE(m->SetSharedSecret(good));
    EXPECT_TRUE(m->IsReady());
}

TEST(EncryptionManager, ManyThreadsSealAndOpenAtOnce) {
    Pair p;
    ASSERT_TRUE(p.agree());
    // 4 threads run 200 rounds each. Even rounds seal with a and open with b, odd rounds the
    // reverse, so both managers seal and open from several threads at once.
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 200;
    // Threads count failures in one shared atomic, checked once after every thread has joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                const Bytes text = toBytes("thread " + std::to_string(t) + " round " + std::to_string(i));
                // Each side seals with the same manager the others are using.
                EncryptionManager& sealer = (i % 2 == 0) ? *p.a : *p.b;
                EncryptionManager& opener = (i % 2 == 0) ? *p.b : *p.a;
                auto sealed = sealer.Encrypt(text);
                if (!sealed.ok()) {
                    ++failures;
                    continue;
                }
                auto opened = opener.Decrypt(sealed.value());
                if (!opened.ok() || opened.value() != text) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace pellar
