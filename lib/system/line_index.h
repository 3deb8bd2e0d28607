// An index of the line feeds in a buffer of bytes: bit i % 64 of word i / 64 is set when byte i
// is a line feed. It is made in one pass over the buffer; the line feed that ends the line at
// a position is then found in a few bit operations, without the length-dependent branches of
// a search per line (which a text of lines of varying length keeps mispredicting).
#pragma once

#include <bit>

#include "runtime/native_api.h"

namespace tarvik {

// The words an index of `bytes` bytes takes: one per 64 bytes, and two past them that are
// always 0 (the lookup reads three words from the one its position is in).
constexpr u32 line_feed_words(u32 bytes) { return (bytes + 63) / 64 + 2; }

// Indexes data[0, len) into words[0, capacity), capacity at least line_feed_words(len); the
// words past the data are set to 0. Reads whole 64-byte groups: the bytes from len up to the
// next multiple of 64 must be readable (their values do not matter).
void index_line_feeds(const u8* data, u32 len, u64* words, u32 capacity);
// The same with 16-byte steps only (what index_line_feeds does where the processor lacks the
// 32-byte ones); for tests that compare the two.
void index_line_feeds_16(const u8* data, u32 len, u64* words, u32 capacity);

// The index of the first line feed at or after `from` (< len) in an index of len bytes, or len.
// The usual line ends within the three words from `from` on, and that case is computed without
// a branch: which of the three holds the end is chosen by masks, not by tests.
inline u32 next_line_feed(const u64* words, u32 len, u32 from) {
    const u32 w = from / 64;
    const u64 here = words[w] & (~u64(0) << (from % 64));
    const u64 next = words[w + 1];
    const u64 third = words[w + 2];
    if (__builtin_expect((here | next | third) == 0, 0)) {
        for (u32 k = w + 3; k < (len + 63) / 64; k++)
            if (words[k] != 0) return k * 64 + u32(std::countr_zero(words[k]));
        return len;
    }
    // Each count has a top bit to stop at, so none needs a test for an empty word; the word
    // the masks choose is never empty.
    constexpr u64 top = u64(1) << 63;
    const u32 in_here = u32(std::countr_zero(here | top));
    const u32 in_next = 64 + u32(std::countr_zero(next | top));
    const u32 in_third = 128 + u32(std::countr_zero(third | top));
    // The masks are hidden from the optimizer, which would turn them back into the branches
    // they replace.
    u32 past_here = -u32(here == 0), past_next = -u32((here | next) == 0);
    asm("" : "+r"(past_here), "+r"(past_next));
    u32 at = in_here + ((in_next - in_here) & past_here);
    at += (in_third - at) & past_next;
    return w * 64 + at;
}

// Whether a line with `bytes` bytes before its LF or the end of the input (the last of them a
// CR when `cr_last`) is longer than a line may be (MAX_STRING_BYTES): a CR there is part of
// the line end. Bytes that come later only make a line longer, so a line found too long
// before its LF is too long whatever follows. The rule of every line reader.
inline bool line_too_long(u64 bytes, bool cr_last) { return bytes - (cr_last ? 1 : 0) > MAX_STRING_BYTES; }

}  // namespace tarvik
