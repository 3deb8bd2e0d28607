// Deflate and inflate over zlib for the Compress natives, without Values: the buffer sizing,
// the format choice by the first bytes, the output cap and the time budget.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

enum class CompressStatus {
    Ok,        // *out holds *out_size bytes (malloc'd, at least 1 byte; free with free)
    Refused,   // bad, truncated or corrupt input, gzip, over the limit, out of time: no result
    TooLarge,  // a buffer size beyond the signed 32-bit range
    NoMemory,  // an allocation failed
};

// Capacity for deflating n bytes in one call; 0 when it is not positive as a signed 32-bit
// number.
uint32_t deflate_capacity(uint64_t n);

// A zlib stream (header, deflate data, Adler-32) of the n input bytes; level clamped to 0..9.
CompressStatus deflate_zlib(const uint8_t* in, size_t n, int level, uint8_t** out, size_t* out_size);

// Inflates a zlib stream (first byte 0x78 with at least 2 bytes) or raw deflate data (any
// other start); a gzip header is refused. The output grows by doubling from 3n + 64 bytes up
// to `limit` bytes (1..2^31); the elapsed time is checked at each growth against budget_ms.
CompressStatus inflate_limited(const uint8_t* in, size_t n, uint64_t limit, uint32_t budget_ms,
                               uint8_t** out, size_t* out_size);

}  // namespace tarvik
