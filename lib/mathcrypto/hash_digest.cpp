#include "lib/mathcrypto/hash_digest.h"

#include <cstring>

namespace tarvik {

namespace {

using u8 = uint8_t;
using u32 = uint32_t;
using u64 = uint64_t;

inline u32 rotl32(u32 x, int r) { return (x << r) | (x >> (32 - r)); }
inline u64 rotr64(u64 x, int r) { return (x >> r) | (x << (64 - r)); }
inline u32 load_be32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}
inline u64 load_be64(const u8* p) { return (u64(load_be32(p)) << 32) | load_be32(p + 4); }
inline u32 load_le32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);  // x86-64 is little-endian
    return v;
}
inline void store_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
inline void store_be64(u8* p, u64 v) {
    store_be32(p, u32(v >> 32));
    store_be32(p + 4, u32(v));
}

// Shared block buffering: whole blocks of the input are compressed where they lie; only a
// partial block is copied.
template <size_t B, typename Ctx, typename Compress>
void buffered_update(Ctx* ctx, const void* data, size_t len, Compress compress) {
    const u8* p = static_cast<const u8*>(data);
    ctx->length += len;
    if (ctx->fill > 0) {
        const size_t take = len < B - ctx->fill ? len : B - ctx->fill;
        memcpy(ctx->block + ctx->fill, p, take);
        ctx->fill += u32(take);
        p += take;
        len -= take;
        if (ctx->fill < B) return;
        compress(ctx->state, ctx->block, 1);
        ctx->fill = 0;
    }
    if (len >= B) {
        compress(ctx->state, p, len / B);
        p += len / B * B;
        len %= B;
    }
    if (len > 0) {
        memcpy(ctx->block, p, len);
        ctx->fill = u32(len);
    }
}

// ---- SHA-1 ---------------------------------------------------------------------------------

// Four loops of twenty rounds, one per round function, so that no round branches. The message
// schedule lives in a ring of sixteen words and is extended as the rounds need it (a whole
// 80-word schedule invites vector code that stalls on its own stores).
#define SHA1_STEP(f, k)                                                                 \
    {                                                                                   \
        if (i >= 16)                                                                    \
            w[i & 15] = rotl32(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1); \
        const u32 t = rotl32(a, 5) + (f) + e + (k) + w[i & 15];                         \
        e = d;                                                                          \
        d = c;                                                                          \
        c = rotl32(b, 30);                                                              \
        b = a;                                                                          \
        a = t;                                                                          \
    }

void sha1_blocks(u32 state[5], const u8* p, size_t count) {
    for (; count > 0; --count, p += 64) {
        u32 w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        int i = 0;
        for (; i < 20; ++i) SHA1_STEP(d ^ (b & (c ^ d)), 0x5A827999u)
        for (; i < 40; ++i) SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u)
        for (; i < 60; ++i) SHA1_STEP((b & c) | (d & (b | c)), 0x8F1BBCDCu)
        for (; i < 80; ++i) SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef SHA1_STEP

// ---- MD5 -----------------------------------------------------------------------------------

constexpr u32 MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int MD5_SHIFT[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Four loops of sixteen steps, one per round function.
#define MD5_STEP(f, g, r)                                                   \
    {                                                                       \
        const u32 sum = a + (f) + MD5_K[i] + m[g];                          \
        a = d;                                                              \
        d = c;                                                              \
        c = b;                                                              \
        b = b + rotl32(sum, MD5_SHIFT[(r) * 4 + (i & 3)]);                  \
    }

void md5_blocks(u32 state[4], const u8* p, size_t count) {
    for (; count > 0; --count, p += 64) {
        u32 m[16];
        for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
        u32 a = state[0], b = state[1], c = state[2], d = state[3];
        int i = 0;
        for (; i < 16; ++i) MD5_STEP(d ^ (b & (c ^ d)), i, 0)
        for (; i < 32; ++i) MD5_STEP(c ^ (d & (b ^ c)), (5 * i + 1) & 15, 1)
        for (; i < 48; ++i) MD5_STEP(b ^ c ^ d, (3 * i + 5) & 15, 2)
        for (; i < 64; ++i) MD5_STEP(c ^ (b | ~d), (7 * i) & 15, 3)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

#undef MD5_STEP

// ---- SHA-512 -------------------------------------------------------------------------------

constexpr u64 SHA512_K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

void sha512_blocks(u64 state[8], const u8* p, size_t count) {
    for (; count > 0; --count, p += 128) {
        // The schedule as a ring of sixteen words, extended as the rounds need it.
        u64 w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
        u64 a = state[0], b = state[1], c = state[2], d = state[3];
        u64 e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 80; ++i) {
            if (i >= 16) {
                const u64 w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
                const u64 s0 = rotr64(w15, 1) ^ rotr64(w15, 8) ^ (w15 >> 7);
                const u64 s1 = rotr64(w2, 19) ^ rotr64(w2, 61) ^ (w2 >> 6);
                w[i & 15] += s0 + w[(i - 7) & 15] + s1;
            }
            const u64 t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) +
                           SHA512_K[i] + w[i & 15];
            const u64 t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Appends 0x80, zeros and the bit length (len_bytes wide, big- or little-endian) to the
// pending block and compresses what that makes.
template <size_t B, typename Ctx, typename Compress>
void pad_and_finish(Ctx* ctx, size_t len_bytes, bool big_endian, Compress compress) {
    const u64 bits = ctx->length * 8;
    u32 fill = ctx->fill;
    ctx->block[fill++] = 0x80;
    if (fill > B - len_bytes) {
        memset(ctx->block + fill, 0, B - fill);
        compress(ctx->state, ctx->block, 1);
        fill = 0;
    }
    memset(ctx->block + fill, 0, B - fill);
    if (big_endian)
        store_be64(ctx->block + B - 8, bits);
    else
        memcpy(ctx->block + B - 8, &bits, 8);
    compress(ctx->state, ctx->block, 1);
}

}  // namespace

void sha1_init(Sha1Context* ctx) {
    static constexpr u32 IV[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    memcpy(ctx->state, IV, sizeof IV);
    ctx->length = 0;
    ctx->fill = 0;
}

void sha1_update(Sha1Context* ctx, const void* data, size_t len) {
    buffered_update<64>(ctx, data, len, sha1_blocks);
}

void sha1_final(Sha1Context* ctx, u8 digest[SHA1_DIGEST_BYTES]) {
    pad_and_finish<64>(ctx, 8, true, sha1_blocks);
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, ctx->state[i]);
}

void sha1(const void* data, size_t len, u8 digest[SHA1_DIGEST_BYTES]) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, len);
    sha1_final(&ctx, digest);
}

void md5_init(Md5Context* ctx) {
    static constexpr u32 IV[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    memcpy(ctx->state, IV, sizeof IV);
    ctx->length = 0;
    ctx->fill = 0;
}

void md5_update(Md5Context* ctx, const void* data, size_t len) {
    buffered_update<64>(ctx, data, len, md5_blocks);
}

void md5_final(Md5Context* ctx, u8 digest[MD5_DIGEST_BYTES]) {
    pad_and_finish<64>(ctx, 8, false, md5_blocks);
    memcpy(digest, ctx->state, 16);  // little-endian words
}

void md5(const void* data, size_t len, u8 digest[MD5_DIGEST_BYTES]) {
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx, digest);
}

void sha512_init(Sha512Context* ctx) {
    static constexpr u64 IV[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                  0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                  0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    memcpy(ctx->state, IV, sizeof IV);
    ctx->length = 0;
    ctx->fill = 0;
}

void sha512_update(Sha512Context* ctx, const void* data, size_t len) {
    buffered_update<128>(ctx, data, len, sha512_blocks);
}

void sha512_final(Sha512Context* ctx, u8 digest[SHA512_DIGEST_BYTES]) {
    // The length field is 128 bits; its upper 64 bits stay zero for every message here.
    pad_and_finish<128>(ctx, 16, true, sha512_blocks);
    for (int i = 0; i < 8; ++i) store_be64(digest + 8 * i, ctx->state[i]);
}

void sha512(const void* data, size_t len, u8 digest[SHA512_DIGEST_BYTES]) {
    Sha512Context ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, data, len);
    sha512_final(&ctx, digest);
}

void hex_lower(const u8* bytes, size_t len, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * len] = '\0';
}

}  // namespace tarvik
