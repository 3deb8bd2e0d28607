// HMAC-SHA-256 and HMAC-SHA-512 against RFC 4231, HMAC-SHA-1 against RFC 2202, and keys at the
// block-size boundaries (used as they are up to the block size, hashed first above it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/mathcrypto/crypto_hmac.h"
#include "lib/mathcrypto/hash_digest.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }
Bytes counting(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

std::string mac_hex(HmacHash h, const Bytes& key, const Bytes& msg) {
    uint8_t out[64];
    hmac(h, key.data(), key.size(), msg.data(), msg.size(), out);
    char hex[129];
    hex_lower(out, hmac_digest_bytes(h), hex);
    return hex;
}

TEST(HmacTest, Rfc4231Sha256AndSha512) {
    struct Case {
        Bytes key, msg;
        const char* sha256;
        const char* sha512;
        bool truncated;  // the RFC gives only the first 128 bits
    } cases[] = {
        {repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854", false},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737", false},
        {repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb", false},
        {counting(1, 25), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd", false},
        {repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6", true},
        {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598", false},
        {repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. "
              "The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58", false},
    };
    int number = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(number++);
        std::string s256 = mac_hex(HmacHash::Sha256, k.key, k.msg);
        std::string s512 = mac_hex(HmacHash::Sha512, k.key, k.msg);
        if (k.truncated) {
            s256.resize(32);
            s512.resize(32);
        }
        EXPECT_EQ(s256, k.sha256);
        EXPECT_EQ(s512, k.sha512);
    }
}

TEST(HmacTest, Rfc2202Sha1) {
    struct Case {
        Bytes key, msg;
        const char* sha1;
    } cases[] = {
        {repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting(1, 25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeat(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    int number = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(number++);
        EXPECT_EQ(mac_hex(HmacHash::Sha1, k.key, k.msg), k.sha1);
    }
}

TEST(HmacTest, KeysAtTheBlockSizeBoundariesAndEmptyInputs) {
    // Expected values from Python's hmac module; the message is empty throughout.
    struct Case {
        size_t key_len;
        const char* sha256;
        const char* sha1;
        const char* sha512;
    } cases[] = {
        {0, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad",
         "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
         "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47"},
        {64, "3499f163f48604c0b15ac89e4e7c66f314fb3b203b8ac2f564828e62f6be9d9d",
         "60bf8c95c85cfa61279a2b9b079aa19d7fa5f31a",
         "d29b9e3f87809686f34109fbc718d6abbb09c278cf05a206adf21463e1170362122e58272a31679720b254cbd63a7c6d696bf9283f9c6897e7d792483bb0388c"},
        {65, "93ff3114f20ef700222fc1c0334737a51a88740dc0dd2ce0ab3151f0a4a0e85a",
         "36bed798c0cf823fda1c2a09a73733581a42fbb7",
         "30d6e4c1ca3f4417d0cbee7c5a6be364078dd8fdbaaf32e59a0dd16c40fe9a2402645bfd792c9c8c2176ad59d5e57310e426c0c007f60d25fa49e5bf2160fae7"},
        {128, "eea189ade9940ed7e1824c7e46960f2aa3f27e7142106a4476642c5e3adce800",
         "865734925f5958ca35dcd8afe64c75f81f8dc71a",
         "17e0073ca14ec25e34973e24db49c9e1bc710d78124b87ec015c1d989d22868dcf9908dd3d6811f1286059a7a73676b7ee03ab7b2ca8b883fe3c6dc162925551"},
        {129, "566b5bcfd6af770541f0f5a167362d75fa86ff07ed992435071cda40fb6cc8c2",
         "938cfeafeeb3f40431d894c89ceabcfd2bc48f6c",
         "4c9a63858d91f627e81ebf4f7358851bcfda4208f018796ba3282539aadd0eefc73ab53a31da2bddfc933443fdad4b58aaacf99a3dac15b107544c9f6c4cd076"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key_len);
        const Bytes key = counting(0, k.key_len);
        EXPECT_EQ(mac_hex(HmacHash::Sha256, key, {}), k.sha256);
        EXPECT_EQ(mac_hex(HmacHash::Sha1, key, {}), k.sha1);
        EXPECT_EQ(mac_hex(HmacHash::Sha512, key, {}), k.sha512);
    }
}

}  // namespace
}  // namespace tarvik
