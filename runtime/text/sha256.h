// SHA-256 (FIPS 180-4) over a caller-held context, and its lower-case hex rendering.
// Used for package and module pins, signatures, the --sha256 mode and the Hash natives.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct Sha256Context {
    u8 block[64];    // pending input
    u64 fill;        // bytes in block
    u64 bit_count;   // bits of the compressed blocks
    u32 state[8];
};

// Standard initial hash values, fill 0, bit count 0.
void sha256_init(Sha256Context* ctx);
// Feeds len bytes: each full block is compressed and adds 512 to the bit count.
void sha256_update(Sha256Context* ctx, const void* data, u64 len);
// Compresses ctx->block into ctx->state (does not touch fill or bit count).
void sha256_transform(Sha256Context* ctx);
// Compresses one 64-byte block straight into a state (for callers that hash whole blocks of
// their input without copying them into a context first; they add 512 to bit_count).
void sha256_transform(u32 state[8], const u8 block[64]);
// Compresses count consecutive 64-byte blocks into a state. Uses the processor's SHA
// extensions when present (decided once per process), else portable code.
void sha256_transform_blocks(u32 state[8], const u8* blocks, u64 count);
// The two paths of sha256_transform_blocks, callable directly so that tests can compare them.
// The SHA-extension path must only be called when platform_cpu_has_sha256() is true.
void sha256_blocks_portable(u32 state[8], const u8* blocks, u64 count);
void sha256_blocks_sha_ni(u32 state[8], const u8* blocks, u64 count);
// Pads (0x80, zeros, the 64-bit big-endian bit count), compresses and writes the digest.
void sha256_final(Sha256Context* ctx, u8 digest[32]);
// 64 lower-case hex digits of digest in one process-wide buffer that the next call
// overwrites: copy the text before calling again.
const char* sha256_hex(const u8 digest[32]);

}  // namespace tarvik
