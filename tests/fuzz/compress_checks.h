// Properties of the inflate and deflate engine over arbitrary bytes, shared by the fuzz
// target and the unit test that replays its saved inputs: inflating never reads or writes out
// of bounds (the sanitizers watch), stays within its output cap, hands nothing over when it
// refuses, and whatever it produces survives a deflate and a second inflate unchanged; the
// input itself also survives a deflate and inflate at the level its first byte picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/system/compress_engine.h"

namespace tarvik::fuzz {

constexpr uint64_t COMPRESS_FUZZ_LIMIT = 1u << 20;

inline void compress_check_failed(const char* what) {
    (void)what;
    __builtin_trap();
}

inline void round_trip(const uint8_t* data, size_t size, int level) {
    uint8_t* packed = nullptr;
    size_t packed_size = 0;
    if (deflate_zlib(data, size, level, &packed, &packed_size) != CompressStatus::Ok) compress_check_failed("deflate failed");
    if (packed_size < 2 || packed[0] != 0x78) compress_check_failed("no zlib header");
    uint8_t* back = nullptr;
    size_t back_size = 0;
    if (inflate_limited(packed, packed_size, 0x80000000ull, 30000, &back, &back_size) != CompressStatus::Ok)
        compress_check_failed("own stream refused");
    if (back_size != size || (size > 0 && memcmp(back, data, size) != 0)) compress_check_failed("round trip changed bytes");
    free(back);
    free(packed);
}

inline void check_compress(const uint8_t* data, size_t size) {
    uint8_t* out = nullptr;
    size_t out_size = 0;
    const CompressStatus st = inflate_limited(data, size, COMPRESS_FUZZ_LIMIT, 30000, &out, &out_size);
    if (st != CompressStatus::Ok) {
        if (out != nullptr || out_size != 0) compress_check_failed("a refused input handed something over");
        if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B && st != CompressStatus::Refused)
            compress_check_failed("gzip not refused");
    } else {
        if (out_size > COMPRESS_FUZZ_LIMIT) compress_check_failed("output above the limit");
        if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) compress_check_failed("gzip accepted");
        round_trip(out, out_size, 6);
        free(out);
    }
    round_trip(data, size, size > 0 ? data[0] % 10 : 6);
}

}  // namespace tarvik::fuzz
