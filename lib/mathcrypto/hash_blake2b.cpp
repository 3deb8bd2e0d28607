#include "lib/mathcrypto/hash_blake2b.h"

#include <cstring>

namespace tarvik {

namespace {

using u8 = uint8_t;
using u64 = uint64_t;

constexpr u64 IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                       0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                       0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr u8 SIGMA[12][16] = {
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
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline u64 rotr(u64 x, int r) { return (x >> r) | (x << (64 - r)); }

inline void mix(u64& a, u64& b, u64& c, u64& d, u64 x, u64 y) {
    a = a + b + x;
    d = rotr(d ^ a, 32);
    c = c + d;
    b = rotr(b ^ c, 24);
    a = a + b + y;
    d = rotr(d ^ a, 16);
    c = c + d;
    b = rotr(b ^ c, 63);
}

// One round with its message schedule known at compile time, so that the sixteen message
// words stay in registers.
template <int R>
inline void round(u64 v[16], const u64 m[16]) {
    constexpr const u8* s = SIGMA[R];
    mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

void compress(Blake2bContext* ctx, const u8* block, bool last) {
    u64 m[16];
    memcpy(m, block, 128);  // x86-64 is little-endian, as BLAKE2b reads its words
    u64 v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = ctx->h[i];
        v[i + 8] = IV[i];
    }
    v[12] ^= ctx->t[0];
    v[13] ^= ctx->t[1];
    if (last) v[14] = ~v[14];
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
    round<7>(v, m);
    round<8>(v, m);
    round<9>(v, m);
    round<10>(v, m);
    round<11>(v, m);
    for (int i = 0; i < 8; ++i) ctx->h[i] ^= v[i] ^ v[i + 8];
}

void count(Blake2bContext* ctx, u64 n) {
    ctx->t[0] += n;
    if (ctx->t[0] < n) ++ctx->t[1];
}

}  // namespace

void blake2b_init(Blake2bContext* ctx, size_t digest_size) {
    memcpy(ctx->h, IV, sizeof IV);
    ctx->h[0] ^= 0x01010000ULL ^ u64(digest_size);  // fan-out 1, depth 1, no key
    ctx->t[0] = ctx->t[1] = 0;
    ctx->fill = 0;
    ctx->digest_size = uint32_t(digest_size);
}

void blake2b_update(Blake2bContext* ctx, const void* data, size_t len) {
    const u8* p = static_cast<const u8*>(data);
    // The last block must be compressed with the final flag, so a full block is held back
    // until more input shows it is not the last.
    if (len == 0) return;
    if (ctx->fill > 0) {
        const size_t take = len < 128 - ctx->fill ? len : 128 - ctx->fill;
        memcpy(ctx->block + ctx->fill, p, take);
        ctx->fill += uint32_t(take);
        p += take;
        len -= take;
        if (len == 0) return;
        count(ctx, 128);
        compress(ctx, ctx->block, false);
        ctx->fill = 0;
    }
    while (len > 128) {
        count(ctx, 128);
        compress(ctx, p, false);
        p += 128;
        len -= 128;
    }
    memcpy(ctx->block, p, len);
    ctx->fill = uint32_t(len);
}

void blake2b_final(Blake2bContext* ctx, u8* digest) {
    count(ctx, ctx->fill);
    memset(ctx->block + ctx->fill, 0, 128 - ctx->fill);
    compress(ctx, ctx->block, true);
    memcpy(digest, ctx->h, ctx->digest_size);  // the state words little-endian, cut to size
}

void blake2b(const void* data, size_t len, u8* digest, size_t digest_size) {
    Blake2bContext ctx;
    blake2b_init(&ctx, digest_size);
    blake2b_update(&ctx, data, len);
    blake2b_final(&ctx, digest);
}

}  // namespace tarvik
