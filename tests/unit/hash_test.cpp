// Tests of the runtime's hash functions against published vectors and independent oracles.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/errors/error.h"
#include "runtime/text/hash.h"

namespace tarvik {
namespace {

std::vector<u8> pattern(size_t n) {
    std::vector<u8> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = u8(i * 7 + 3);
    return bytes;
}

TEST(HashTest, NameHashConstants) {
    struct Case {
        const char* name;
        u64 hash;
    } cases[] = {
        {"Main", 0xC6783A229050BEDCULL},
        {"Constructor", 0x9A9C0E93AC390B36ULL},
        {"Destructor", 0xB162A24A23751617ULL},
        {"", 0xEF46DB3751D8E999ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xxhash64(c.name, strlen(c.name), 0), c.hash);
        EXPECT_EQ(hash_cstring(c.name), c.hash);
        EXPECT_EQ(name_hash_const(c.name), c.hash);
    }
    EXPECT_EQ(HASH_MAIN, 0xC6783A229050BEDCULL);
    EXPECT_EQ(HASH_CONSTRUCTOR, 0x9A9C0E93AC390B36ULL);
    EXPECT_EQ(HASH_DESTRUCTOR, 0xB162A24A23751617ULL);
}

TEST(HashTest, CompileTimeHashMatchesRuntimeForEveryLengthAndSeed) {
    static_assert(name_hash_const("") == 0xEF46DB3751D8E999ULL);
    static_assert(name_hash_const("Main") == 0xC6783A229050BEDCULL);
    // Lengths 0..130 walk every tail combination (8-, 4- and 1-byte steps) with and without
    // 32-byte stripes; bytes above 0x7F check that the text is read as unsigned.
    std::string text;
    for (int i = 0; i < 130; ++i) text.push_back(char(0x41 + (i * 37) % 190));
    for (size_t len = 0; len <= text.size(); ++len) {
        const std::string_view view(text.data(), len);
        for (u64 seed : {u64(0), u64(1), u64(0x9E3779B185EBCA87ULL), ~u64(0)})
            ASSERT_EQ(name_hash_const(view, seed), xxhash64(text.data(), len, seed))
                << "length " << len << " seed " << seed;
    }
}

TEST(HashTest, Xxhash64Vectors) {
    const std::vector<u8> p = pattern(200);
    struct Case {
        const void* data;
        u64 len;
        u64 seed;
        u64 hash;
    } cases[] = {
        {"", 0, 0, 0xEF46DB3751D8E999ULL},
        {"", 0, 1, 0xD5AFBA1336A3BE4BULL},
        {"a", 1, 0, 0xD24EC4F1A98C6E5BULL},
        {"abc", 3, 0, 0x44BC2CF5AD770999ULL},
        {p.data(), 7, 0, 0x9A7B149959CE60D8ULL},
        {p.data(), 8, 0, 0xDAB99D95C6F90092ULL},
        {p.data(), 12, 0, 0xD52E407833AF5133ULL},
        {p.data(), 31, 0, 0xA2AA5F33CC4A6119ULL},
        {p.data(), 32, 0, 0x23C3C17EF790FD97ULL},
        {p.data(), 33, 5, 0xBB0F5983C203F593ULL},
        {p.data(), 63, 0, 0x5E3E54B431C7493CULL},
        {p.data(), 64, 0x9E3779B185EBCA87ULL, 0xF92FA17E1A94A799ULL},
        {p.data(), 200, ~u64(0), 0x9A3430329CE82C6FULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xxhash64(c.data, c.len, c.seed), c.hash) << "length " << c.len;
}

TEST(HashTest, Xxhash32Vectors) {
    const std::vector<u8> p = pattern(200);
    struct Case {
        const void* data;
        u64 len;
        u32 seed;
        u32 hash;
    } cases[] = {
        {"", 0, 0, 0x02CC5D05u},
        {"", 0, 1, 0x0B2CB792u},
        {"a", 1, 0, 0x550D7456u},
        {"abc", 3, 0, 0x32D153FFu},
        {"Main", 4, 0, 0x32BBFB64u},
        {"abcd", 4, 0x9E3779B1u, 0x0A7E979Cu},
        {"0123456789abcde", 15, 0, 0x1DBDFA0Fu},
        {"0123456789abcdef", 16, 0, 0xC2C45B69u},
        {p.data(), 17, 0, 0x450E5F84u},
        {p.data(), 63, 0x12345678u, 0x456E5E63u},
        {p.data(), 64, 0, 0xECD2AC44u},
        {p.data(), 101, 0xFFFFFFFFu, 0x2F768639u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xxhash32(c.data, c.len, c.seed), c.hash) << "length " << c.len;
}

TEST(HashTest, HashCstringRefusesNullAndCutsOverlongText) {
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(hash_cstring(nullptr), xxhash64("", 0, 0));
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
        EXPECT_TRUE(trap.raised());
    }
    // One buffer serves both: a text of exactly 0x10000000 bytes, then one byte longer.
    const size_t limit = 0x10000000;
    char* text = static_cast<char*>(malloc(limit + 2));
    ASSERT_NE(text, nullptr);
    memset(text, 'x', limit + 1);
    text[limit] = '\0';
    const u64 whole = xxhash64(text, limit, 0);
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(hash_cstring(text), whole);
        EXPECT_FALSE(trap.raised());
    }
    text[limit] = 'x';
    text[limit + 1] = '\0';
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(hash_cstring(text), whole);  // only the first 0x10000000 bytes
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    }
    free(text);
}

TEST(HashTest, Crc32cVectors) {
    u8 zeros[32] = {}, ones[32], up[32], down[32];
    for (int i = 0; i < 32; ++i) {
        ones[i] = 0xFF;
        up[i] = u8(i);
        down[i] = u8(31 - i);
    }
    struct Case {
        const void* data;
        i64 len;
        u32 crc;
    } cases[] = {
        {"123456789", 9, 0xE3069283u}, {zeros, 32, 0x8A9136AAu}, {ones, 32, 0x62A8AB43u},
        {up, 32, 0x46DD794Eu},         {down, 32, 0x113FDB5Cu},  {"x", 0, 0u},
        {"x", -5, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(crc32c(c.data, c.len), c.crc);
        EXPECT_EQ(crc32c_table(c.data, c.len), c.crc);
        if (platform_cpu_has_sse42()) {
            EXPECT_EQ(crc32c_hardware(c.data, c.len), c.crc);
        }
    }
}

TEST(HashTest, Crc32cPathsAgreeForShortLengthsAndUnalignedStarts) {
    if (!platform_cpu_has_sse42()) GTEST_SKIP() << "no SSE4.2 on this processor";
    alignas(16) u8 buffer[64];
    for (int i = 0; i < 64; ++i) buffer[i] = u8(i * 29 + 11);
    for (int start = 0; start < 16; ++start)
        for (i64 len = 0; len <= 17; ++len) {
            const u32 table = crc32c_table(buffer + start, len);
            ASSERT_EQ(crc32c_hardware(buffer + start, len), table)
                << "start " << start << " length " << len;
            ASSERT_EQ(crc32c(buffer + start, len), table);
        }
    // Longer runs go through the 8-byte loop many times.
    const std::vector<u8> p = pattern(200);
    for (i64 len = 18; len <= 199; len += 13)
        ASSERT_EQ(crc32c_hardware(p.data() + 1, len), crc32c_table(p.data() + 1, len));
}

TEST(HashTest, SipHashReferenceVectors) {
    u8 key[16];
    u8 message[65];
    for (int i = 0; i < 16; ++i) key[i] = u8(i);
    for (int i = 0; i < 65; ++i) message[i] = u8(i);
    // Key 00..0f, message 00..n-1, read as little-endian words.
    struct Case {
        u64 len;
        u64 hash;
    } cases[] = {
        {0, 0x726FDB47DD0E0E31ULL},  {1, 0x74F839C593DC67FDULL},  {7, 0xAB0200F58B01D137ULL},
        {8, 0x93F5F5799A932462ULL},  {15, 0xA129CA6149BE45E5ULL}, {16, 0x3F2ACC7F57C29BDBULL},
        {17, 0x699AE9F52CBE4794ULL}, {63, 0x958A324CEB064572ULL}, {64, 0xACD2C40B8502CAD8ULL},
    };
    for (const Case& c : cases) EXPECT_EQ(siphash(message, c.len, key), c.hash) << c.len;

    // Every length up to 64 against libsodium, with a second key.
    ASSERT_GE(sodium_init(), 0);
    u8 other_key[16];
    for (int i = 0; i < 16; ++i) other_key[i] = u8(0xF0 ^ (i * 13));
    for (const u8* k : {static_cast<const u8*>(key), static_cast<const u8*>(other_key)})
        for (u64 len = 0; len <= 64; ++len) {
            unsigned char out[8];
            crypto_shorthash_siphash24(out, message, len, k);
            u64 expected;
            memcpy(&expected, out, 8);
            ASSERT_EQ(siphash(message, len, k), expected) << len;
        }
}

// BLAKE2s-256 (no key) assembled on the compression function.
std::string blake2s_256_hex(const u8* data, size_t len) {
    u32 h[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
    h[0] ^= 0x01010000u ^ 32u;  // fan-out and depth 1, no key, 32-byte digest
    u64 counter = 0;
    size_t at = 0;
    while (len - at > 64) {
        counter += 64;
        blake2s_compress(h, data + at, u32(counter), u32(counter >> 32), 0);
        at += 64;
    }
    u8 last[64] = {};
    memcpy(last, data + at, len - at);
    counter += len - at;
    blake2s_compress(h, last, u32(counter), u32(counter >> 32), 0xFFFFFFFFu);
    std::string hex;
    char byte[3];
    for (int i = 0; i < 32; ++i) {
        snprintf(byte, sizeof byte, "%02x", (h[i / 4] >> (8 * (i % 4))) & 0xFF);
        hex += byte;
    }
    return hex;
}

TEST(HashTest, Blake2sCompressionGivesStandardDigests) {
    u8 bytes[256];
    for (int i = 0; i < 256; ++i) bytes[i] = u8(i);
    struct Case {
        const u8* data;
        size_t len;
        const char* digest;
    } cases[] = {
        {reinterpret_cast<const u8*>("abc"), 3,
         "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
        {reinterpret_cast<const u8*>(""), 0,
         "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
        {bytes, 63, "e57cb79487dd57902432b250733813bd96a84efce59f650fac26e6696aefafc3"},
        {bytes, 64, "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e"},
        {bytes, 65, "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472"},
        {bytes, 128, "1fa877de67259d19863a2a34bcc6962a2b25fcbf5cbecd7ede8f1fa36688a796"},
        {bytes, 200, "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741"},
    };
    for (const Case& c : cases) EXPECT_EQ(blake2s_256_hex(c.data, c.len), c.digest) << c.len;
}

TEST(HashTest, RandomBytes) {
    {
        ScopedErrorTrap trap;
        random_bytes(nullptr, 0);  // nothing to do, nothing raised
        EXPECT_FALSE(trap.raised());
    }
    {
        ScopedErrorTrap trap;
        random_bytes(nullptr, 8);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    }
    {
        u8 b[4] = {1, 2, 3, 4};
        ScopedErrorTrap trap;
        random_bytes(b, -1);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
        EXPECT_EQ(b[0], 1);
    }
    u8 a[64] = {}, b[64] = {};
    ScopedErrorTrap trap;
    random_bytes(a, sizeof a);
    random_bytes(b, sizeof b);
    EXPECT_FALSE(trap.raised());
    const u8 zero[64] = {};
    EXPECT_NE(memcmp(a, zero, 64), 0);
    EXPECT_NE(memcmp(a, b, 64), 0);
}

}  // namespace
}  // namespace tarvik
