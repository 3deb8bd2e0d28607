// The hash functions: xxHash64 (names), xxHash32, CRC-32C, SipHash, BLAKE2s, and random bytes.
#include "runtime/text/hash.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/errors/error.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

inline u64 load64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;  // x86-64 is little-endian, as xxHash, SipHash and BLAKE2s expect
}
inline u32 load32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
inline u64 rotl64(u64 x, int r) { return (x << r) | (x >> (64 - r)); }
inline u32 rotl32(u32 x, int r) { return (x << r) | (x >> (32 - r)); }
inline u32 rotr32(u32 x, int r) { return (x >> r) | (x << (32 - r)); }

}  // namespace

// ---- xxHash64 ------------------------------------------------------------------------------

u64 xxhash64(const void* data, u64 len, u64 seed) {
    using namespace xxh64_detail;
    const u8* p = static_cast<const u8*>(data);
    const u8* const end = p + len;
    u64 h;
    if (len >= 32) {
        u64 v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
        const u8* const limit = end - 32;
        do {
            v1 = round(v1, load64(p));
            v2 = round(v2, load64(p + 8));
            v3 = round(v3, load64(p + 16));
            v4 = round(v4, load64(p + 24));
            p += 32;
        } while (p <= limit);
        h = rotl64(v1, 1) + rotl64(v2, 7) + rotl64(v3, 12) + rotl64(v4, 18);
        h = merge(h, v1);
        h = merge(h, v2);
        h = merge(h, v3);
        h = merge(h, v4);
    } else {
        h = seed + P5;
    }
    h += len;
    while (end - p >= 8) {
        h = rotl64(h ^ round(0, load64(p)), 27) * P1 + P4;
        p += 8;
    }
    if (end - p >= 4) {
        h = rotl64(h ^ (u64(load32(p)) * P1), 23) * P2 + P3;
        p += 4;
    }
    while (p < end) {
        h = rotl64(h ^ (u64(*p) * P5), 11) * P1;
        ++p;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

u64 hash_cstring(const char* text) {
    // checked_strlen raises code 6 for a null text (length 0) and for one longer than
    // MAX_STRING_BYTES (length MAX_STRING_BYTES: only the head is hashed).
    const u64 len = checked_strlen(text);
    return xxhash64(len ? text : nullptr, len, 0);
}

// ---- xxHash32 ------------------------------------------------------------------------------

namespace {
constexpr u32 Q1 = 0x9E3779B1u;
constexpr u32 Q2 = 0x85EBCA77u;
constexpr u32 Q3 = 0xC2B2AE3Du;
constexpr u32 Q4 = 0x27D4EB2Fu;
constexpr u32 Q5 = 0x165667B1u;
inline u32 round32(u32 acc, u32 input) { return rotl32(acc + input * Q2, 13) * Q1; }
}  // namespace

u32 xxhash32(const void* data, u64 len, u32 seed) {
    const u8* p = static_cast<const u8*>(data);
    const u8* const end = p + len;
    u32 h;
    if (len >= 16) {
        u32 v1 = seed + Q1 + Q2, v2 = seed + Q2, v3 = seed, v4 = seed - Q1;
        const u8* const limit = end - 16;
        do {
            v1 = round32(v1, load32(p));
            v2 = round32(v2, load32(p + 4));
            v3 = round32(v3, load32(p + 8));
            v4 = round32(v4, load32(p + 12));
            p += 16;
        } while (p <= limit);
        h = rotl32(v1, 1) + rotl32(v2, 7) + rotl32(v3, 12) + rotl32(v4, 18);
    } else {
        h = seed + Q5;
    }
    h += u32(len);  // the length enters modulo 2^32
    while (end - p >= 4) {
        h = rotl32(h + load32(p) * Q3, 17) * Q4;
        p += 4;
    }
    while (p < end) {
        h = rotl32(h + *p * Q5, 11) * Q1;
        ++p;
    }
    h ^= h >> 15;
    h *= Q2;
    h ^= h >> 13;
    h *= Q3;
    h ^= h >> 16;
    return h;
}

// ---- CRC-32C -------------------------------------------------------------------------------

namespace {

struct Crc32cTable {
    u32 entries[256];
    Crc32cTable() {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            entries[i] = c;
        }
    }
};

const Crc32cTable& crc32c_entries() {
    static const Crc32cTable table;  // built on first use
    return table;
}

}  // namespace

u32 crc32c_table(const void* data, i64 len) {
    if (len <= 0) return 0;
    const u32* t = crc32c_entries().entries;
    const u8* p = static_cast<const u8*>(data);
    u32 crc = 0xFFFFFFFFu;
    for (i64 i = 0; i < len; ++i) crc = (crc >> 8) ^ t[(crc ^ p[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

__attribute__((target("sse4.2"))) u32 crc32c_hardware(const void* data, i64 len) {
    if (len <= 0) return 0;
    const u8* p = static_cast<const u8*>(data);
    u64 crc = 0xFFFFFFFFu;
    while (len >= 8) {
        crc = __builtin_ia32_crc32di(crc, load64(p));
        p += 8;
        len -= 8;
    }
    u32 c = u32(crc);
    if (len >= 4) {
        c = __builtin_ia32_crc32si(c, load32(p));
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        u16 v;
        memcpy(&v, p, 2);
        c = __builtin_ia32_crc32hi(c, v);
        p += 2;
        len -= 2;
    }
    if (len >= 1) c = __builtin_ia32_crc32qi(c, *p);
    return c ^ 0xFFFFFFFFu;
}

u32 crc32c(const void* data, i64 len) {
    static const bool hardware = platform_cpu_has_sse42();  // chosen once per process
    return hardware ? crc32c_hardware(data, len) : crc32c_table(data, len);
}

// ---- SipHash-2-4 ---------------------------------------------------------------------------

namespace {
inline void sip_round(u64& v0, u64& v1, u64& v2, u64& v3) {
    v0 += v1;
    v1 = rotl64(v1, 13);
    v1 ^= v0;
    v0 = rotl64(v0, 32);
    v2 += v3;
    v3 = rotl64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl64(v1, 17);
    v1 ^= v2;
    v2 = rotl64(v2, 32);
}
}  // namespace

u64 siphash(const void* data, u64 len, const u8 key[16]) {
    const u64 k0 = load64(key), k1 = load64(key + 8);
    u64 v0 = 0x736F6D6570736575ULL ^ k0;
    u64 v1 = 0x646F72616E646F6DULL ^ k1;
    u64 v2 = 0x6C7967656E657261ULL ^ k0;
    u64 v3 = 0x7465646279746573ULL ^ k1;
    const u8* p = static_cast<const u8*>(data);
    const u64 whole = len & ~u64(7);
    for (u64 i = 0; i < whole; i += 8) {
        const u64 m = load64(p + i);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    u64 last = len << 56;
    for (u64 i = 0; i < (len & 7); ++i) last |= u64(p[whole + i]) << (8 * i);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// ---- BLAKE2s compression -------------------------------------------------------------------

namespace {
constexpr u32 BLAKE2S_IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                               0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr u8 BLAKE2S_SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};
inline void blake2s_g(u32* v, int a, int b, int c, int d, u32 x, u32 y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr32(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr32(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr32(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr32(v[b] ^ v[c], 7);
}
}  // namespace

void blake2s_compress(u32 state[8], const u8 block[64], u32 t0, u32 t1, u32 last) {
    u32 m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    u32 v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = state[i];
        v[i + 8] = BLAKE2S_IV[i];
    }
    v[12] ^= t0;
    v[13] ^= t1;
    v[14] ^= last;
    for (int r = 0; r < 10; ++r) {
        const u8* s = BLAKE2S_SIGMA[r];
        blake2s_g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        blake2s_g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        blake2s_g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        blake2s_g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        blake2s_g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        blake2s_g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        blake2s_g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        blake2s_g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) state[i] ^= v[i] ^ v[i + 8];
}

// ---- Random bytes --------------------------------------------------------------------------

void random_bytes(u8* buffer, i64 n) {
    if (n == 0) return;
    if (!buffer || n < 0) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return;
    }
    if (!platform_random_bytes(buffer, size_t(n)))
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
}

}  // namespace tarvik
