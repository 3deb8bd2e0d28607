// The line feed index's one pass over a buffer (see line_index.h).
#include "lib/system/line_index.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvik {

namespace {

// Clears what the last group marked past len, and the words after the data.
void finish_index(u32 len, u64* words, u32 capacity) {
    const u32 used = (len + 63) / 64;
    if (len % 64 != 0) words[used - 1] &= (u64(1) << (len % 64)) - 1;
    for (u32 w = used; w < capacity; w++) words[w] = 0;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void mark_32(const u8* data, u32 groups, u64* words) {
    const __m256i lf = _mm256_set1_epi8('\n');
    for (u32 w = 0; w < groups; w++) {
        const u8* group = data + 64 * w;
        const u64 low = u32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)), lf)));
        const u64 high = u32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32)), lf)));
        words[w] = low | (high << 32);
    }
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

void mark_16(const u8* data, u32 groups, u64* words) {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    for (u32 w = 0; w < groups; w++) {
        const u8* group = data + 64 * w;
        u64 bits = 0;
        for (u32 k = 0; k < 4; k++)
            bits |= u64(u32(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * k)), lf)))) << (16 * k);
        words[w] = bits;
    }
#else
    for (u32 w = 0; w < groups; w++) {
        u64 bits = 0;
        for (u32 k = 0; k < 64; k++) bits |= u64(data[64 * w + k] == '\n') << k;
        words[w] = bits;
    }
#endif
}

}  // namespace

void index_line_feeds(const u8* data, u32 len, u64* words, u32 capacity) {
#if defined(__x86_64__)
    if (have_avx2) {
        mark_32(data, (len + 63) / 64, words);
        finish_index(len, words, capacity);
        return;
    }
#endif
    index_line_feeds_16(data, len, words, capacity);
}

void index_line_feeds_16(const u8* data, u32 len, u64* words, u32 capacity) {
    mark_16(data, (len + 63) / 64, words);
    finish_index(len, words, capacity);
}

}  // namespace tarvik
