#include "runtime/text/sha256.h"

#include <immintrin.h>

#include <cstring>

#include "platform/platform.h"

namespace tarvik {

namespace {

constexpr u32 K[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u,
    0xAB1C5ED5u, 0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu,
    0x9BDC06A7u, 0xC19BF174u, 0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu,
    0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu, 0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u,
    0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u, 0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu,
    0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u, 0xA2BFE8A1u, 0xA81A664Bu,
    0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u, 0x19A4C116u,
    0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u,
    0xC67178F2u,
};

constexpr u32 INITIAL_STATE[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

inline u32 rotr(u32 x, int r) { return (x >> r) | (x << (32 - r)); }

// The process-wide text that sha256_hex returns.
char hex_text[65];

}  // namespace

void sha256_blocks_portable(u32 state[8], const u8* block, u64 count) {
    for (; count > 0; --count, block += 64) {
        u32 w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (u32(block[4 * i]) << 24) | (u32(block[4 * i + 1]) << 16) |
                   (u32(block[4 * i + 2]) << 8) | u32(block[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        u32 a = state[0], b = state[1], c = state[2], d = state[3];
        u32 e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const u32 t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] +
                           w[i];
            const u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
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

// The same compression on the processor's SHA extensions: sha256rnds2 does two rounds on the
// state held as ABEF / CDGH, sha256msg1 and sha256msg2 extend the message schedule.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_sha_ni(u32 state[8], const u8* block,
                                                                     u64 count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);                 // CDAB
    efgh = _mm_shuffle_epi32(efgh, 0x1B);                 // HGFE
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);        // ABEF
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);     // CDGH
    for (; count > 0; --count, block += 64) {
        const __m128i abef_saved = abef, cdgh_saved = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                w[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), byte_swap);
            } else {
                // Words 4g..4g+3 from the four groups before them.
                const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]),
                                                _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
            }
            __m128i wk = _mm_add_epi32(w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }
    abcd = _mm_shuffle_epi32(abef, 0x1B);                 // FEBA
    efgh = _mm_shuffle_epi32(cdgh, 0xB1);                 // DCHG
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abcd, efgh, 0xF0));     // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(efgh, abcd, 8));    // HGFE
}

void sha256_transform_blocks(u32 state[8], const u8* blocks, u64 count) {
    static const bool sha_ni = platform_cpu_has_sha256();  // chosen once per process
    if (sha_ni)
        sha256_blocks_sha_ni(state, blocks, count);
    else
        sha256_blocks_portable(state, blocks, count);
}

void sha256_transform(u32 state[8], const u8 block[64]) { sha256_transform_blocks(state, block, 1); }

void sha256_transform(Sha256Context* ctx) { sha256_transform(ctx->state, ctx->block); }

void sha256_init(Sha256Context* ctx) {
    memset(ctx->block, 0, sizeof ctx->block);
    ctx->fill = 0;
    ctx->bit_count = 0;
    memcpy(ctx->state, INITIAL_STATE, sizeof INITIAL_STATE);
}

void sha256_update(Sha256Context* ctx, const void* data, u64 len) {
    const u8* p = static_cast<const u8*>(data);
    if (ctx->fill > 0) {
        const u64 take = len < 64 - ctx->fill ? len : 64 - ctx->fill;
        memcpy(ctx->block + ctx->fill, p, take);
        ctx->fill += take;
        p += take;
        len -= take;
        if (ctx->fill < 64) return;
        sha256_transform(ctx->state, ctx->block);
        ctx->bit_count += 512;
        ctx->fill = 0;
    }
    if (len >= 64) {
        sha256_transform_blocks(ctx->state, p, len / 64);
        ctx->bit_count += len / 64 * 512;
        p += len / 64 * 64;
        len %= 64;
    }
    if (len > 0) {
        memcpy(ctx->block, p, len);
        ctx->fill = len;
    }
}

void sha256_final(Sha256Context* ctx, u8 digest[32]) {
    // Callers that fill the context by hand may leave a whole block pending; compress it
    // rather than write past the block.
    if (ctx->fill >= 64) {
        sha256_transform(ctx->state, ctx->block);
        ctx->bit_count += 512;
        ctx->fill = 0;
    }
    u64 fill = ctx->fill;
    ctx->block[fill] = 0x80;
    if (fill > 55) {
        memset(ctx->block + fill + 1, 0, 63 - fill);
        sha256_transform(ctx->state, ctx->block);
        memset(ctx->block, 0, 56);
    } else {
        memset(ctx->block + fill + 1, 0, 55 - fill);
    }
    ctx->bit_count += fill * 8;
    for (int i = 0; i < 8; ++i) ctx->block[56 + i] = u8(ctx->bit_count >> (56 - 8 * i));
    sha256_transform(ctx->state, ctx->block);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = u8(ctx->state[i] >> 24);
        digest[4 * i + 1] = u8(ctx->state[i] >> 16);
        digest[4 * i + 2] = u8(ctx->state[i] >> 8);
        digest[4 * i + 3] = u8(ctx->state[i]);
    }
}

const char* sha256_hex(const u8 digest[32]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        hex_text[2 * i] = digits[digest[i] >> 4];
        hex_text[2 * i + 1] = digits[digest[i] & 15];
    }
    hex_text[64] = '\0';
    return hex_text;
}

}  // namespace tarvik
