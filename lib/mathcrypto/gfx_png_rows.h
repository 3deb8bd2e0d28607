// The PNG writer fed row by row: the canvas hands its pixel words over one row at a time, so
// saving needs no full-size copy of the image in RGBA bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// fill(context, y, out) writes row y as width x 4 RGBA bytes into out.
struct PngRowSource {
    void (*fill)(const void* context, uint32_t y, uint8_t* out);
    const void* context;
};

// As encode_png_to_memory and write_png_file, with the rows taken from a source.
int encode_png_rows(const PngRowSource& source, uint32_t width, uint32_t height, uint8_t** out,
                    size_t* out_size);
int write_png_rows_file(const char* path, const PngRowSource& source, uint32_t width, uint32_t height);

}  // namespace tarvik
