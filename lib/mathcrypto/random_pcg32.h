// The arithmetic of random numbers on plain C++ types: the PCG32 generator (XSH RR output,
// 64-bit state, 32-bit output) behind seedable generators, and the conversions that turn raw
// draws into floats, integers in a range and normal deviates. The Math and Random natives
// supply the draws: from the kernel's generator or from a PCG32 state.
#pragma once

#include <cstdint>

namespace tarvik {

constexpr uint64_t PCG32_MULTIPLIER = 0x5851f42d4c957f2dull;
// The increment of the reference seeding for sequence 0xda3e39cb94b95bdb: (sequence << 1) | 1.
constexpr uint64_t PCG32_INCREMENT = 0xb47c73972972b7b7ull;
// increment * multiplier + increment: what the reference seeding adds after the seed.
constexpr uint64_t PCG32_SEED_OFFSET = 0xfc29a8339d43cbe2ull;
// Bytes of a generator's stored state: the state, then the increment, each little-endian.
constexpr uint32_t PCG32_STATE_BYTES = 16;

struct Pcg32 {
    uint64_t state;
    uint64_t increment;
};

// The reference seeding with initial state `seed` and the fixed sequence.
Pcg32 pcg32_seeded(uint64_t seed);
// One step: the next 32-bit output.
uint32_t pcg32_next(Pcg32& g);
// Two outputs, the first forming the high 32 bits.
uint64_t pcg32_next_u64(Pcg32& g);
// A multiple of 2^-53 in [0, 1) from two outputs.
double pcg32_next_float(Pcg32& g);
// A normal deviate from four outputs (or more: the first float is drawn again while it is 0;
// NaN when it stays 0 for RANDOM_MAX_REJECTIONS draws, which only a broken state does).
double pcg32_next_normal(Pcg32& g, double mean, double deviation);

// The 16 stored bytes of a state, and back.
Pcg32 pcg32_load(const uint8_t* bytes);
void pcg32_store(const Pcg32& g, uint8_t* bytes);

// Draws from the kernel's cryptographic generator into a buffer cleared first, read as a
// little-endian integer. A failing generator leaves the cleared bytes: the draw is then 0.
uint64_t random_system_u64();
uint32_t random_system_u32();

// A 64-bit draw as a float in [0, 1]: the draw rounded to a double, times 2^-64 (a draw of
// 2^64 - 1024 or more gives exactly 1.0).
double random_unit_from_u64(uint64_t draw);
// The Box-Muller cosine branch over two 64-bit draws; the first is shifted by one so that
// its logarithm stays finite.
double random_normal_from_u64(uint64_t draw1, uint64_t draw2, double mean, double deviation);

// Most draws a rejection loop takes. A working generator rejects a draw with a chance below
// one half, so it never comes near this; a generator whose stored state a script has broken
// (an even increment can pin the output to one value) would otherwise loop for ever.
constexpr int RANDOM_MAX_REJECTIONS = 128;

// An integer uniform in [lo, hi], both ends included, from 64-bit draws with rejection (no
// bias). False when hi < lo, without drawing. `draw` is called as uint64_t draw().
template <class Draw>
bool random_int_in_range(int64_t lo, int64_t hi, Draw&& draw, int64_t* out) {
    if (hi < lo) return false;
    const uint64_t span = uint64_t(hi) - uint64_t(lo) + 1;
    if (span == 0) {  // the full 64-bit range
        *out = int64_t(uint64_t(lo) + draw());
        return true;
    }
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
    uint64_t d = draw();
    for (int rejected = 0; d >= limit && rejected < RANDOM_MAX_REJECTIONS; rejected++) d = draw();
    *out = int64_t(uint64_t(lo) + d % span);
    return true;
}

}  // namespace tarvik
