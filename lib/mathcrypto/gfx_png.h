// The PNG codec behind the canvas: plain routines over byte buffers and file paths that know
// nothing of script values. Pixels cross the interface as RGBA bytes: width x height pixels,
// rows top to bottom, 4 bytes per pixel (red, green, blue, alpha; alpha 255 opaque).
//
// The writer makes one kind of file: 8-bit RGBA, unfiltered rows, one IDAT chunk, no
// ancillary chunks. The reader takes every non-interlaced file of colour types 0, 2, 3, 4 and
// 6 at their legal bit depths and converts it to 8-bit RGBA (16-bit samples keep their high
// byte). The reader is safe on hostile bytes: every length, offset and size is checked before
// it is used, and memory is allocated only for sizes the file can really fill.
//
// Every routine answers 0 for success and 1 for failure. Buffers handed to the caller come
// from malloc and are released by the caller with free; on failure nothing is handed over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// Largest width and height the codec writes or reads.
constexpr uint32_t PNG_MAX_DIMENSION = 16384;

// The fixed 12 bytes that end every file: IEND with its length and CRC.
extern const uint8_t PNG_IEND_CHUNK[12];

// Writes the image as a PNG file. 1 when a dimension lies outside 1..PNG_MAX_DIMENSION (no
// file is created then), the file cannot be opened or written, compression fails, or closing
// reports an error; a file left incomplete by a failed write is removed.
int write_png_file(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height);

// The whole PNG file image in a new buffer (*out, *out_size). 1 when a dimension lies outside
// 1..PNG_MAX_DIMENSION or compression or allocation fails.
int encode_png_to_memory(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t** out,
                         size_t* out_size);

// Decodes a PNG file image held in memory into new RGBA bytes (*out_rgba) and its size.
// max_dimension (at most PNG_MAX_DIMENSION) bounds width and height; a larger image is
// refused before any pixel memory is allocated.
int decode_png(const uint8_t* data, size_t size, uint32_t max_dimension, uint8_t** out_rgba,
               uint32_t* out_width, uint32_t* out_height);

// Reads and decodes a PNG file (at most 2^31 - 1 bytes) as decode_png does.
int read_png_file(const char* path, uint32_t max_dimension, uint8_t** out_rgba, uint32_t* out_width,
                  uint32_t* out_height);

// CRC-32 (reflected polynomial 0xEDB88320) of the bytes, as PNG chunks carry it.
uint32_t png_crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

}  // namespace tarvik
