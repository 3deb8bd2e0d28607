// Properties of the PNG reader over arbitrary bytes, shared by the fuzz target and the unit
// test that replays its saved inputs: decoding never reads or writes out of bounds (the
// sanitizers watch), a refused input hands nothing over, and every image that decodes
// survives a write and a second read unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/mathcrypto/gfx_png.h"

namespace tarvik::fuzz {

inline void png_check_failed(const char* what) {
    __builtin_trap();
    (void)what;
}

// Images up to this size in each direction are decoded; the reader refuses larger ones
// before allocating, which is the same code path at every limit.
constexpr uint32_t PNG_FUZZ_LIMIT = 2048;

inline void check_png(const uint8_t* data, size_t size) {
    uint8_t* rgba = nullptr;
    uint32_t w = 0, h = 0;
    if (decode_png(data, size, PNG_FUZZ_LIMIT, &rgba, &w, &h) != 0) {
        if (rgba != nullptr || w != 0 || h != 0) png_check_failed("a refused input handed something over");
        return;
    }
    if (w < 1 || h < 1 || w > PNG_FUZZ_LIMIT || h > PNG_FUZZ_LIMIT) png_check_failed("dimensions out of range");
    uint8_t* file = nullptr;
    size_t file_size = 0;
    if (encode_png_to_memory(rgba, w, h, &file, &file_size) != 0) png_check_failed("re-encoding failed");
    uint8_t* again = nullptr;
    uint32_t w2 = 0, h2 = 0;
    if (decode_png(file, file_size, PNG_FUZZ_LIMIT, &again, &w2, &h2) != 0) png_check_failed("own file refused");
    if (w2 != w || h2 != h || memcmp(again, rgba, size_t(w) * h * 4) != 0) png_check_failed("round trip changed pixels");
    free(again);
    free(file);
    free(rgba);
}

}  // namespace tarvik::fuzz
