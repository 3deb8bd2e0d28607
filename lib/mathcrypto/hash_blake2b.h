// BLAKE2b (RFC 7693), unkeyed, with any digest size of 1..64 bytes, as a streaming context.
// Portable 64-bit code with the rounds unrolled: on current processors it outruns the vector
// forms of the libraries at hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

struct Blake2bContext {
    uint64_t h[8];
    uint64_t t[2];  // bytes compressed so far (128-bit counter)
    uint8_t block[128];
    uint32_t fill;
    uint32_t digest_size;
};

// digest_size must be 1..64 (the parameter block's first byte).
void blake2b_init(Blake2bContext* ctx, size_t digest_size);
void blake2b_update(Blake2bContext* ctx, const void* data, size_t len);
// Writes digest_size bytes.
void blake2b_final(Blake2bContext* ctx, uint8_t* digest);
void blake2b(const void* data, size_t len, uint8_t* digest, size_t digest_size);

}  // namespace tarvik
