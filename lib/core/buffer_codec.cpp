#include "lib/core/buffer_codec.h"

#include <algorithm>
#include <cstring>

namespace tarvik::buffer {

int64_t grown_storage(int64_t have, int64_t needed, int64_t page, int64_t limit) {
    int64_t want = have < page ? have * 2 : have + have / 2;
    if (want < 16) want = 16;
    if (want < needed) want = needed;
    if (want > page) want = (want + page - 1) / page * page;
    if (want > limit) want = limit;
    return want < needed ? needed : want;
}

void store_uint(uint8_t* p, unsigned width, uint64_t v, bool big) {
    for (unsigned k = 0; k < width; k++) {
        const uint8_t byte = uint8_t(v >> (8 * k));
        p[big ? width - 1 - k : k] = byte;
    }
}

uint64_t load_uint(const uint8_t* p, unsigned width, bool big) {
    uint64_t v = 0;
    for (unsigned k = 0; k < width; k++) v |= uint64_t(p[big ? width - 1 - k : k]) << (8 * k);
    return v;
}

int64_t load_int(const uint8_t* p, unsigned width, bool big) {
    const uint64_t v = load_uint(p, width, big);
    if (width >= 8) return int64_t(v);
    const unsigned shift = 64 - 8 * width;
    return int64_t(v << shift) >> shift;
}

unsigned varint_encode(uint64_t v, uint8_t out[10]) {
    unsigned n = 0;
    do {
        uint8_t byte = uint8_t(v & 0x7F);
        v >>= 7;
        if (v != 0) byte |= 0x80;
        out[n++] = byte;
    } while (v != 0);
    return n;
}

unsigned varint_decode(const uint8_t* p, size_t available, uint64_t* out) {
    uint64_t v = 0;
    for (unsigned i = 0; i < available && i < 10; i++) {
        const uint8_t byte = p[i];
        if (7 * i < 64) v |= uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            *out = v;
            return i + 1;
        }
    }
    *out = 0;
    return 0;
}

int64_t find_bytes(std::string_view haystack, std::string_view needle, int64_t start) {
    const int64_t size = int64_t(haystack.size());
    if (start < 0) start = 0;
    if (start > size) return -1;
    const int64_t n = int64_t(needle.size());
    if (n == 0) return start;
    if (n > size - start) return -1;
    const size_t pos = haystack.find(needle, size_t(start));
    return pos == std::string_view::npos ? -1 : int64_t(pos);
}

int compare_bytes(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

size_t fill_slots(uint8_t* data, size_t size, const uint8_t* pattern, size_t width) {
    const size_t slots = width == 0 ? 0 : size / width;
    for (size_t i = 0; i < slots; i++) std::memcpy(data + i * width, pattern, width);
    return slots;
}

void fill_repeat(uint8_t* data, size_t size, const uint8_t* pattern, size_t width) {
    if (width == 0 || size == 0) return;
    size_t done = std::min(width, size);
    std::memmove(data, pattern, done);
    // Doubling copies from the part already written.
    while (done < size) {
        const size_t n = std::min(done, size - done);
        std::memcpy(data + done, data, n);
        done += n;
    }
}

void reverse_elements(uint8_t* data, size_t count, size_t width) {
    if (count < 2) return;
    if (width == 1) {
        std::reverse(data, data + count);
        return;
    }
    uint8_t tmp[256];
    for (size_t i = 0, j = count - 1; i < j; i++, j--) {
        std::memcpy(tmp, data + i * width, width);
        std::memcpy(data + i * width, data + j * width, width);
        std::memcpy(data + j * width, tmp, width);
    }
}

}  // namespace tarvik::buffer
