// The arithmetic of random numbers (see random_pcg32.h).
#include "lib/mathcrypto/random_pcg32.h"

#include <cmath>
#include <limits>

#include "platform/platform.h"

namespace tarvik {

namespace {

constexpr double TWO_POW_MINUS_64 = 5.421010862427522e-20;
constexpr double TWO_POW_MINUS_53 = 1.1102230246251565e-16;
constexpr double TAU = 6.283185307179586;

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

inline void store_le64(uint64_t v, uint8_t* p) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

Pcg32 pcg32_seeded(uint64_t seed) {
    return Pcg32{seed * PCG32_MULTIPLIER + PCG32_SEED_OFFSET, PCG32_INCREMENT};
}

uint32_t pcg32_next(Pcg32& g) {
    const uint64_t old = g.state;
    g.state = old * PCG32_MULTIPLIER + g.increment;
    const uint32_t x = uint32_t(((old >> 18) ^ old) >> 27);
    const uint32_t rot = uint32_t(old >> 59);
    return (x >> rot) | (x << ((32 - rot) & 31));
}

uint64_t pcg32_next_u64(Pcg32& g) {
    const uint64_t high = pcg32_next(g);
    return (high << 32) | pcg32_next(g);
}

double pcg32_next_float(Pcg32& g) {
    const uint32_t o1 = pcg32_next(g);
    const uint32_t o2 = pcg32_next(g);
    return (double(o1 >> 5) * 67108864.0 + double(o2 >> 6)) * TWO_POW_MINUS_53;
}

double pcg32_next_normal(Pcg32& g, double mean, double deviation) {
    double u = pcg32_next_float(g);
    for (int rejected = 0; u <= 0.0; rejected++) {
        if (rejected == RANDOM_MAX_REJECTIONS) return std::numeric_limits<double>::quiet_NaN();
        u = pcg32_next_float(g);
    }
    const double v = pcg32_next_float(g);
    return std::cos(v * TAU) * std::sqrt(std::log(u) * -2.0) * deviation + mean;
}

Pcg32 pcg32_load(const uint8_t* bytes) { return Pcg32{load_le64(bytes), load_le64(bytes + 8)}; }

void pcg32_store(const Pcg32& g, uint8_t* bytes) {
    store_le64(g.state, bytes);
    store_le64(g.increment, bytes + 8);
}

uint64_t random_system_u64() {
    uint8_t bytes[8] = {};
    platform_random_bytes(bytes, sizeof bytes);
    return load_le64(bytes);
}

uint32_t random_system_u32() {
    uint8_t bytes[4] = {};
    platform_random_bytes(bytes, sizeof bytes);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

double random_unit_from_u64(uint64_t draw) { return double(draw) * TWO_POW_MINUS_64; }

double random_normal_from_u64(uint64_t draw1, uint64_t draw2, double mean, double deviation) {
    const double a = (double(draw1) + 1.0) * TWO_POW_MINUS_64;
    const double b = double(draw2) * TWO_POW_MINUS_64;
    return std::cos(b * TAU) * std::sqrt(std::log(a) * -2.0) * deviation + mean;
}

}  // namespace tarvik
