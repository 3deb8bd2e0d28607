// EdDSA with BLAKE2b-512: keys and signatures equal an independent computation of the scheme
// (big-integer curve arithmetic over the same hash), signatures round-trip, every tampered
// part is refused, and a secret key whose public half does not belong to its seed is refused
// rather than used.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "lib/mathcrypto/eddsa.h"
#include "lib/mathcrypto/util_encoding.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;


Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
    return b;
}

struct KeyPair {
    std::array<uint8_t, 64> secret;
    std::array<uint8_t, 32> pub;
};

KeyPair pair_of(const Bytes& seed) {
    KeyPair kp;
    eddsa::key_pair_from_seed(std::span<const uint8_t, 32>(seed.data(), 32), kp.secret, kp.pub);
    return kp;
}

std::array<uint8_t, 64> sign_ok(const KeyPair& kp, const Bytes& msg) {
    std::array<uint8_t, 64> sig;
    EXPECT_TRUE(eddsa::sign(sig, kp.secret, msg));
    return sig;
}

TEST(EddsaTest, KeysAndSignaturesMatchTheSchemeComputedIndependently) {
    struct Case {
        const char* seed;
        Bytes message;
        const char* pub;
        const char* sig;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", {},
         "78e65bf30f893d32fc57ef051c341bdede242544fc2a2112f0fa2c7afdebc02f",
         "99a523bd4616c8161144d6a99d3c32400cb4a326f4d79e307340f6afa11750a0"
         "085d7d84626bc9e4b153fc0e396d15ce44c39bae4533804db1fe5b52f2b1b805"},
        {"0000000000000000000000000000000000000000000000000000000000000000", {'a', 'b', 'c'},
         "19d3d919475deed4696b5d13018151d1af88b2bd3bcff048b45031c1f36d1858",
         "3a74cf6919898b514adc439b90d4fcc5f1627aa1e7c929efa6a982da932dcce9"
         "625fddc18f846ba06c02b4e0bf9f6108bb089c33b129db2bffff7c3ea3295001"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", counting(200),
         "f65333fa6303b6a23defd7de2af8aa461cb047ccbf12d4edd29ef3b1eba6706b",
         "741649dd11042164a2be99c1c996b269496ec28584b76f3c613bcc2721c0d2c0"
         "d1bece37dff007580dfd04d907f0d414cc25ad1c91eef6fb912eab48de7c3102"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.seed);
        const Bytes seed = from_hex(k.seed);
        const KeyPair kp = pair_of(seed);
        EXPECT_EQ(to_hex(kp.pub.data(), 32), k.pub);
        EXPECT_EQ(to_hex(kp.secret.data(), 32), k.seed);  // the seed, then the public key
        EXPECT_EQ(to_hex(kp.secret.data() + 32, 32), k.pub);
        const auto sig = sign_ok(kp, k.message);
        EXPECT_EQ(to_hex(sig.data(), 64), k.sig);
        EXPECT_TRUE(eddsa::verify(sig, kp.pub, k.message));
    }
}

TEST(EddsaTest, TamperedMessageKeyOrSignatureIsRefused) {
    const KeyPair kp = pair_of(counting(32));
    const KeyPair other = pair_of(Bytes(32, 7));
    for (size_t len : {size_t(0), size_t(1), size_t(64), size_t(1000)}) {
        SCOPED_TRACE(len);
        Bytes msg = counting(len);
        const auto sig = sign_ok(kp, msg);
        ASSERT_TRUE(eddsa::verify(sig, kp.pub, msg));
        EXPECT_FALSE(eddsa::verify(sig, other.pub, msg));
        Bytes longer = msg;
        longer.push_back(0);
        EXPECT_FALSE(eddsa::verify(sig, kp.pub, longer));
        if (len > 0) {
            Bytes changed = msg;
            changed[len / 2] ^= 1;
            EXPECT_FALSE(eddsa::verify(sig, kp.pub, changed));
        }
        for (size_t bit : {size_t(0), size_t(255), size_t(256), size_t(300), size_t(511)}) {
            auto bad = sig;
            bad[bit / 8] ^= uint8_t(1 << (bit % 8));
            EXPECT_FALSE(eddsa::verify(bad, kp.pub, msg)) << "signature bit " << bit;
        }
        for (size_t bit : {size_t(0), size_t(100), size_t(254)}) {
            auto bad = kp.pub;
            bad[bit / 8] ^= uint8_t(1 << (bit % 8));
            EXPECT_FALSE(eddsa::verify(sig, bad, msg)) << "key bit " << bit;
        }
    }
}

TEST(EddsaTest, MalleatedScalarAndWeakKeysAreRefused) {
    const KeyPair kp = pair_of(counting(32));
    const Bytes msg = {'h', 'i'};
    auto sig = sign_ok(kp, msg);
    // S + L verifies in the group equation but is not a canonical scalar.
    static constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0x10};
    auto malleated = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned s = malleated[32 + i] + L[i] + carry;
        malleated[32 + i] = uint8_t(s);
        carry = s >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(eddsa::verify(malleated, kp.pub, msg));
    // The neutral element and an all-zero key are small-order points: never valid keys.
    std::array<uint8_t, 32> identity{};
    identity[0] = 1;
    EXPECT_FALSE(eddsa::verify(sig, identity, msg));
    EXPECT_FALSE(eddsa::verify(sig, std::array<uint8_t, 32>{}, msg));
    EXPECT_FALSE(eddsa::verify(std::array<uint8_t, 64>{}, kp.pub, msg));
}

TEST(EddsaTest, SecretKeyWithForeignPublicHalfIsRefused) {
    // Two signatures of one message under one seed but different public halves would differ
    // only in k and reveal the secret scalar; such a key must never be used.
    KeyPair kp = pair_of(counting(32));
    const KeyPair other = pair_of(Bytes(32, 9));
    std::array<uint8_t, 64> mixed = kp.secret;
    std::copy(other.pub.begin(), other.pub.end(), mixed.begin() + 32);
    std::array<uint8_t, 64> sig;
    sig.fill(0xEE);
    EXPECT_FALSE(eddsa::sign(sig, mixed, Bytes{'m'}));
    EXPECT_EQ(sig, (std::array<uint8_t, 64>{}));  // nothing of a signature is left
    mixed = kp.secret;
    mixed[63] ^= 0x80;
    EXPECT_FALSE(eddsa::sign(sig, mixed, Bytes{'m'}));
}

TEST(EddsaTest, Sha512Ed25519SignatureOfTheSameSeedDoesNotVerify) {
    // RFC 8032 test 1: the same seed under SHA-512 Ed25519 gives another public key and a
    // signature this scheme refuses under either key.
    const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes rfc_pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes rfc_sig = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const KeyPair kp = pair_of(seed);
    EXPECT_NE(Bytes(kp.pub.begin(), kp.pub.end()), rfc_pub);
    const std::span<const uint8_t, 64> sig(rfc_sig.data(), 64);
    EXPECT_FALSE(eddsa::verify(sig, kp.pub, {}));
    EXPECT_FALSE(eddsa::verify(sig, std::span<const uint8_t, 32>(rfc_pub.data(), 32), {}));
}

}  // namespace
}  // namespace tarvik
