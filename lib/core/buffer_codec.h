// Byte-level engines of the Buffer module, free of Values: bounds checks for accesses at byte
// offsets, integers in either byte order, unsigned LEB128 varints, byte search, comparison
// and pattern fills. Offsets and sizes are signed 64-bit so that no check can wrap around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik::buffer {

// Whether an access of `width` bytes at `offset` lies inside a block of `size` bytes.
inline bool in_range(int64_t offset, int64_t width, int64_t size) {
    return offset >= 0 && size >= width && offset <= size - width;
}

// Whether `length` bytes at `offset` lie inside `size` bytes (a length of 0 fits at every
// offset up to and including the end).
inline bool span_fits(int64_t offset, int64_t length, int64_t size) {
    return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

// Stores the low `width` bytes (1 to 8) of v at p, least significant first unless big.
void store_uint(uint8_t* p, unsigned width, uint64_t v, bool big);
// Loads `width` bytes (1 to 8) from p as an unsigned number.
uint64_t load_uint(const uint8_t* p, unsigned width, bool big);
// The same, sign-extended from the top bit of the last byte loaded.
int64_t load_int(const uint8_t* p, unsigned width, bool big);

// The unsigned LEB128 encoding of v's 64 bits into out (room for 10 bytes); its length.
unsigned varint_encode(uint64_t v, uint8_t out[10]);
// Decodes a varint from at most `available` bytes (and at most 10). The number of bytes
// consumed, or 0 when the encoding does not end within them.
unsigned varint_decode(const uint8_t* p, size_t available, uint64_t* out);

// The first offset >= start where needle occurs in haystack, or -1. An empty needle is
// found at start when start <= the haystack's size.
int64_t find_bytes(std::string_view haystack, std::string_view needle, int64_t start);
// -1, 0 or 1: bytes compared as unsigned over the shorter length, then the shorter is smaller.
int compare_bytes(std::string_view a, std::string_view b);

// The storage a block that holds `have` bytes grows to when it must hold `needed` (more than
// `have`, at most `limit`): twice as much while it is under a page, half as much again from
// there, rounded up to whole pages past the first, and at least `needed`, at most `limit`.
// Growing by such steps, a run of appends moves the block O(log n) times, not once per append.
int64_t grown_storage(int64_t have, int64_t needed, int64_t page, int64_t limit);

// Repeats the `width`-byte pattern over whole slots of data; the bytes past the last whole
// slot keep their values. The number of slots written.
size_t fill_slots(uint8_t* data, size_t size, const uint8_t* pattern, size_t width);
// Repeats the pattern over all of data, the last copy cut short.
void fill_repeat(uint8_t* data, size_t size, const uint8_t* pattern, size_t width);
// Reverses the order of the `width`-byte elements of data (count elements), each element's
// bytes keeping their order.
void reverse_elements(uint8_t* data, size_t count, size_t width);

}  // namespace tarvik::buffer
