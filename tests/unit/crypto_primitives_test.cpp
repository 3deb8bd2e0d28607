// X25519 against RFC 7748, XChaCha20-Poly1305 against the XChaCha draft's test vector, Argon2id
// against the reference implementation's test vectors, and the constant-time comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/mathcrypto/crypto_primitives.h"
#include "lib/mathcrypto/util_encoding.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;


TEST(X25519Test, Rfc7748Vectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& k : cases) {
        uint8_t out[32];
        x25519(out, from_hex(k.scalar).data(), from_hex(k.u).data());
        EXPECT_EQ(to_hex(out, 32), k.out);
    }
    // Section 5.2's iteration: k = X25519(k, u), u = old k, from k = u = 9.
    uint8_t k[32] = {9}, u[32] = {9}, r[32];
    for (int i = 1; i <= 1000; ++i) {
        x25519(r, k, u);
        memcpy(u, k, 32);
        memcpy(k, r, 32);
        if (i == 1) {
            EXPECT_EQ(to_hex(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, Rfc7748DiffieHellmanAndSmallOrderPoints) {
    const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t alice_pub[32], bob_pub[32], k1[32], k2[32];
    x25519_public(alice_pub, alice.data());
    x25519_public(bob_pub, bob.data());
    EXPECT_EQ(to_hex(alice_pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob_pub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    x25519(k1, alice.data(), bob_pub);
    x25519(k2, bob.data(), alice_pub);
    EXPECT_EQ(to_hex(k1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(to_hex(k2, 32), to_hex(k1, 32));
    // Points of small order (0, 1 and a point of order 8) give the all-zero value, written out.
    const char* small[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    };
    for (const char* p : small) {
        uint8_t out[32];
        memset(out, 0xAA, 32);
        x25519(out, alice.data(), from_hex(p).data());
        EXPECT_EQ(to_hex(out, 32), std::string(64, '0')) << p;
    }
}

TEST(AeadTest, XChaCha20Poly1305DraftVector) {
    const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes ad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const Bytes plain(text.begin(), text.end());
    Bytes cipher(plain.size());
    uint8_t tag[16];
    aead_lock(cipher.data(), tag, key.data(), nonce.data(), plain.data(), plain.size(), ad.data(), ad.size());
    EXPECT_EQ(to_hex(cipher.data(), cipher.size()),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
              "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
              "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e");
    EXPECT_EQ(to_hex(tag, 16), "c0875924c1c7987947deafd8780acf49");
    Bytes back(plain.size());
    EXPECT_TRUE(aead_unlock(back.data(), tag, key.data(), nonce.data(), cipher.data(), cipher.size(),
                            ad.data(), ad.size()));
    EXPECT_EQ(back, plain);
    // Without the associated data the tag no longer verifies, and nothing is left in plain.
    EXPECT_FALSE(aead_unlock(back.data(), tag, key.data(), nonce.data(), cipher.data(), cipher.size()));
    EXPECT_EQ(back, Bytes(plain.size(), 0));
}

TEST(AeadTest, EmptyTextAndTamperedParts) {
    const Bytes key(32, 1), nonce(24, 2);
    uint8_t tag[16];
    aead_lock(nullptr, tag, key.data(), nonce.data(), nullptr, 0);
    EXPECT_EQ(to_hex(tag, 16), "827df541043684930817734c9ba90ba5");  // computed independently
    EXPECT_TRUE(aead_unlock(nullptr, tag, key.data(), nonce.data(), nullptr, 0));

    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes cipher(plain.size()), out(plain.size());
    aead_lock(cipher.data(), tag, key.data(), nonce.data(), plain.data(), plain.size());
    for (int part = 0; part < 4; ++part) {
        Bytes c = cipher, k = key, n = nonce;
        uint8_t t[16];
        memcpy(t, tag, 16);
        if (part == 0) c[2] ^= 0x10;
        if (part == 1) k[31] ^= 1;
        if (part == 2) n[0] ^= 0x80;
        if (part == 3) t[15] ^= 1;
        out.assign(plain.size(), 0xEE);
        EXPECT_FALSE(aead_unlock(out.data(), t, k.data(), n.data(), c.data(), c.size())) << part;
        EXPECT_EQ(out, Bytes(plain.size(), 0)) << part;
    }
}

TEST(Argon2Test, ReferenceVectors) {
    // Argon2id version 1.3, one lane, 32-byte hashes, from the reference implementation's tests.
    struct Case {
        uint32_t passes;
        uint32_t blocks;
        const char* password;
        const char* salt;
        const char* hash;
    } cases[] = {
        {2, 1 << 16, "password", "somesalt", "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"},
        {2, 1 << 8, "password", "somesalt", "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe"},
        {1, 1 << 16, "password", "somesalt", "f6a5adc1ba723dddef9b5ac1d464e180fcd9dffc9d1cbf76cca2fed795d9ca98"},
        {2, 1 << 16, "differentpassword", "somesalt", "0b84d652cf6b0c4beaef0dfe278ba6a80df6696281d7e0d2891b817d8c458fde"},
        {2, 1 << 16, "password", "diffsalt", "bdf32b05ccc42eb15d58fd19b1f856b113da1e9a5874fdcc544308565aa8141c"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hash);
        uint8_t out[32];
        ASSERT_EQ(argon2id(out, 32, reinterpret_cast<const uint8_t*>(k.password), strlen(k.password),
                           reinterpret_cast<const uint8_t*>(k.salt), strlen(k.salt), k.passes, k.blocks),
                  Argon2Result::Ok);
        EXPECT_EQ(to_hex(out, 32), k.hash);
    }
    // An empty password is allowed; the smallest memory is 8 blocks.
    uint8_t a[32], b[32];
    EXPECT_EQ(argon2id(a, 32, nullptr, 0, reinterpret_cast<const uint8_t*>("saltsalt"), 8, 1, 8), Argon2Result::Ok);
    EXPECT_EQ(argon2id(b, 32, nullptr, 0, reinterpret_cast<const uint8_t*>("saltsalt"), 8, 1, 8), Argon2Result::Ok);
    EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
    EXPECT_EQ(argon2id(a, 32, nullptr, 0, reinterpret_cast<const uint8_t*>("short"), 5, 1, 8), Argon2Result::Failed);
}

TEST(ConstantTimeEqualTest, ComparesEveryByte) {
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5}, c[] = {9, 2, 3, 4};
    EXPECT_TRUE(constant_time_equal(a, a, 4));
    EXPECT_FALSE(constant_time_equal(a, b, 4));
    EXPECT_FALSE(constant_time_equal(a, c, 4));
    EXPECT_TRUE(constant_time_equal(a, b, 3));
    EXPECT_TRUE(constant_time_equal(nullptr, nullptr, 0));
}

}  // namespace
}  // namespace tarvik
