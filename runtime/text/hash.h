// Hash functions of the runtime. xxHash64 with seed 0 is the name hash of the whole system:
// member, variable, function and class names, object keys that are strings and the cached
// hash of every string cell are all this one number. The other functions serve the Hash
// natives; they are the standard algorithms.
#pragma once

#include <string_view>
#include "runtime/values/value.h"

namespace tarvik {

// xxHash64 (XXH64) of len bytes. With seed 0 this is the name hash.
u64 xxhash64(const void* data, u64 len, u64 seed);
// Name hash of a NUL-terminated text (xxHash64, seed 0). A null text raises code 6 and hashes
// nothing; a text longer than MAX_STRING_BYTES raises code 6 and hashes its first
// 0x10000000 bytes.
u64 hash_cstring(const char* text);
// xxHash32 (XXH32) of len bytes.
u32 xxhash32(const void* data, u64 len, u32 seed);
// CRC-32C (Castagnoli, reflected, initial value and final XOR 0xFFFFFFFF); 0 for len <= 0.
// Uses the processor's CRC-32C instruction when SSE4.2 is present (decided once per
// process), else a 256-entry table.
u32 crc32c(const void* data, i64 len);
// The two paths of crc32c, callable directly so that tests can compare them. The hardware
// path must only be called when platform_cpu_has_sse42() is true.
u32 crc32c_table(const void* data, i64 len);
u32 crc32c_hardware(const void* data, i64 len);
// SipHash-2-4 with the key's two little-endian 64-bit words.
u64 siphash(const void* data, u64 len, const u8 key[16]);
// One BLAKE2s compression (10 rounds) of block into state; t0/t1 are the byte counter,
// last is 0 or all ones (the last-block flag).
void blake2s_compress(u32 state[8], const u8 block[64], u32 t0, u32 t1, u32 last);
// Fills buffer with n bytes from the operating system's cryptographic generator. n = 0 does
// nothing; a null buffer (with n > 0), a negative n or a failure raises code 6.
void random_bytes(u8* buffer, i64 n);

// Compile-time xxHash64 (seed 0 by default), equal to xxhash64 of the same bytes. Lets the
// compiler and the registry write name-hash constants as name_hash_const("Main").
namespace xxh64_detail {
constexpr u64 P1 = 0x9E3779B185EBCA87ULL;
constexpr u64 P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr u64 P3 = 0x165667B19E3779F9ULL;
constexpr u64 P4 = 0x85EBCA77C2B2AE63ULL;
constexpr u64 P5 = 0x27D4EB2F165667C5ULL;
constexpr u64 rotl(u64 x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr u64 read64(std::string_view s, size_t i) {
    u64 v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<u8>(s[i + k]);
    return v;
}
constexpr u64 read32(std::string_view s, size_t i) {
    u64 v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<u8>(s[i + k]);
    return v;
}
constexpr u64 round(u64 acc, u64 input) { return rotl(acc + input * P2, 31) * P1; }
constexpr u64 merge(u64 acc, u64 v) { return (acc ^ round(0, v)) * P1 + P4; }
}  // namespace xxh64_detail

constexpr u64 name_hash_const(std::string_view s, u64 seed = 0) {
    using namespace xxh64_detail;
    const size_t len = s.size();
    size_t i = 0;
    u64 h;
    if (len >= 32) {
        u64 v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
        for (; i + 32 <= len; i += 32) {
            v1 = round(v1, read64(s, i));
            v2 = round(v2, read64(s, i + 8));
            v3 = round(v3, read64(s, i + 16));
            v4 = round(v4, read64(s, i + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge(h, v1);
        h = merge(h, v2);
        h = merge(h, v3);
        h = merge(h, v4);
    } else {
        h = seed + P5;
    }
    h += static_cast<u64>(len);
    for (; i + 8 <= len; i += 8) h = rotl(h ^ round(0, read64(s, i)), 27) * P1 + P4;
    if (i + 4 <= len) {
        h = rotl(h ^ (read32(s, i) * P1), 23) * P2 + P3;
        i += 4;
    }
    for (; i < len; ++i) h = rotl(h ^ (static_cast<u8>(s[i]) * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

// Name hashes the runtime compares against.
inline constexpr u64 HASH_MAIN = name_hash_const("Main");
inline constexpr u64 HASH_CONSTRUCTOR = name_hash_const("Constructor");
inline constexpr u64 HASH_DESTRUCTOR = name_hash_const("Destructor");
static_assert(HASH_MAIN == 0xC6783A229050BEDCULL);
static_assert(HASH_CONSTRUCTOR == 0x9A9C0E93AC390B36ULL);
static_assert(HASH_DESTRUCTOR == 0xB162A24A23751617ULL);

}  // namespace tarvik
