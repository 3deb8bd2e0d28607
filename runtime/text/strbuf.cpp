#include "runtime/text/strbuf.h"

#include <cstdlib>
#include <cstring>

#include "runtime/errors/error.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

constexpr u64 DEFAULT_CAPACITY = 16;
constexpr u64 CAPACITY_LIMIT = u64(1) << 31;  // capacities stay below this

// Room for n bytes plus the NUL after the data.
inline bool has_room(const StringBuffer* b, u64 n) {
    return b->data && b->capacity > b->length && b->capacity - b->length > n;
}

}  // namespace

void strbuf_init(StringBuffer* buffer, u64 capacity) {
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    if (capacity == 0) capacity = DEFAULT_CAPACITY;
    if (capacity >= CAPACITY_LIMIT) {
        raise_code(ERR_RUNTIME);
        return;
    }
    char* data = static_cast<char*>(counted_calloc(i64(capacity)));
    if (!data) return;  // code 8 raised
    buffer->data = data;
    buffer->capacity = capacity;
}

bool strbuf_reserve(StringBuffer* buffer, u64 n) {
    if (!buffer->data) return false;
    if (n > ~u64(0) - 1 - buffer->length) {
        raise_code(ERR_OUT_OF_MEMORY);
        return false;
    }
    const u64 needed = buffer->length + n + 1;
    if (buffer->capacity >= needed) return true;
    u64 capacity = buffer->capacity ? buffer->capacity : DEFAULT_CAPACITY;
    while (capacity < needed) {
        if (capacity > (u64(1) << 62)) {  // doubling would pass 2^63
            raise_code(ERR_OUT_OF_MEMORY);
            return false;
        }
        capacity *= 2;
    }
    if (capacity >= CAPACITY_LIMIT) {
        raise_code(ERR_OUT_OF_MEMORY);
        return false;
    }
    char* data = static_cast<char*>(realloc(buffer->data, capacity));
    if (!data) {
        raise_code(ERR_OUT_OF_MEMORY);
        return false;
    }
    buffer->data = data;
    buffer->capacity = capacity;
    return true;
}

void strbuf_append_char(StringBuffer* buffer, u8 c) {
    strbuf_reserve(buffer, 1);
    if (!has_room(buffer, 1)) return;
    buffer->data[buffer->length++] = char(c);
    buffer->data[buffer->length] = '\0';
}

void strbuf_append_bytes(StringBuffer* buffer, const void* bytes, u64 n) {
    if (n == 0) return;
    if (!bytes) {
        raise_code(ERR_RUNTIME);
        return;
    }
    strbuf_reserve(buffer, n);
    if (!has_room(buffer, n)) return;
    memcpy(buffer->data + buffer->length, bytes, n);
    buffer->length += n;
    buffer->data[buffer->length] = '\0';
}

void strbuf_append_cstr(StringBuffer* buffer, const char* text) {
    // A null text raises and measures 0; an overlong one raises and measures
    // MAX_STRING_BYTES, so that only its head is appended.
    const u64 len = checked_strlen(text);
    if (len > 0) strbuf_append_bytes(buffer, text, len);
}

void strbuf_free(StringBuffer* buffer) {
    counted_free(buffer->data);
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
}

u32 format_int_digits(i64 n, char* out) {
    char digits[21];
    u32 k = 0;
    // Work on the magnitude as unsigned so that the smallest i64 needs no special case.
    u64 m = n < 0 ? 0 - u64(n) : u64(n);
    do {
        digits[k++] = char('0' + m % 10);
        m /= 10;
    } while (m != 0);
    u32 length = 0;
    if (n < 0) out[length++] = '-';
    while (k > 0) out[length++] = digits[--k];
    out[length] = 0;
    return length;
}

}  // namespace tarvik
