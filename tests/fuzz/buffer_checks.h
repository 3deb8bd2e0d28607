// Properties of the Buffer byte engines over arbitrary bytes, shared by the fuzz target and
// the unit test that replays its saved inputs: varint decoding stays inside the bytes it is
// given and round-trips through the encoder, integer loads and stores agree in both byte
// orders, search finds only real occurrences, and fills write only inside their block.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/core/buffer_codec.h"

namespace tarvik::fuzz {

inline void buffer_check(bool ok) {
    if (!ok) abort();
}

inline void check_buffer_engines(const uint8_t* data, size_t size) {
    using namespace tarvik::buffer;
    // Varints at every offset: the length is within the bytes and at most 10, and re-encoding
    // a decoded value gives no more bytes than were read.
    for (size_t off = 0; off < size && off < 64; off++) {
        uint64_t v = 0;
        const unsigned n = varint_decode(data + off, size - off, &v);
        buffer_check(n <= 10 && n <= size - off);
        if (n == 0) continue;
        uint8_t again[10];
        const unsigned m = varint_encode(v, again);
        buffer_check(m <= n);
        uint64_t w = 0;
        buffer_check(varint_decode(again, m, &w) == m && w == v);
    }
    // Integer loads and stores in both orders.
    if (size >= 8) {
        for (unsigned width : {1u, 2u, 4u, 8u}) {
            for (bool big : {false, true}) {
                const uint64_t u = load_uint(data, width, big);
                uint8_t out[8];
                store_uint(out, width, u, big);
                buffer_check(std::memcmp(out, data, width) == 0);
                const int64_t s = load_int(data, width, big);
                buffer_check(width == 8 || (s >= -(int64_t(1) << (8 * width - 1)) && s < (int64_t(1) << (8 * width - 1))));
                buffer_check(uint64_t(s) << (64 - 8 * width) == u << (64 - 8 * width));
            }
        }
    }
    // Search: the first byte splits needle and haystack.
    if (size >= 2) {
        const size_t cut = 1 + data[0] % (size - 1);
        const std::string_view hay(reinterpret_cast<const char*>(data + cut), size - cut);
        const std::string_view needle(reinterpret_cast<const char*>(data + 1), cut - 1);
        const int64_t start = int64_t(data[0] % 8) - 2;
        const int64_t at = find_bytes(hay, needle, start);
        buffer_check(at >= -1 && at <= int64_t(hay.size()));
        if (at >= 0) {
            buffer_check(at >= (start < 0 ? 0 : start));
            buffer_check(hay.substr(size_t(at), needle.size()) == needle);
        }
        const int c = compare_bytes(hay, needle);
        buffer_check(c == -compare_bytes(needle, hay));
    }
    // Fills write exactly their block: guard bytes on both sides stay.
    if (size >= 1) {
        const size_t width = 1 + data[0] % 8;
        const size_t block = size * 3 % 97;
        std::vector<uint8_t> area(block + 2, 0xA5);
        fill_repeat(area.data() + 1, block, data, width <= size ? width : size);
        buffer_check(area[0] == 0xA5 && area[block + 1] == 0xA5);
        const size_t slots = fill_slots(area.data() + 1, block, data, width <= size ? width : size);
        buffer_check(slots * (width <= size ? width : size) <= block);
        buffer_check(area[0] == 0xA5 && area[block + 1] == 0xA5);
        reverse_elements(area.data() + 1, block / width, width);
        buffer_check(area[0] == 0xA5 && area[block + 1] == 0xA5);
    }
}

}  // namespace tarvik::fuzz
