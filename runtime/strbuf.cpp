#include "runtime/strbuf.h"

#include <cstdlib>
#include <cstring>

#include "runtime/error.h"

namespace tarvik {

namespace {

constexpr u64 DEFAULT_CAPACITY = 16;
constexpr u64 CAPACITY_LIMIT = u64(1) << 31;  // capacities stay below this
constexpr u64 LONGEST_TEXT = 0x10000000;      // the longest text one append takes

void raise_code(u32 code) { raise_error(code, RUNTIME_ERROR_MESSAGES[code]); }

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
    char* data = static_cast<char*>(calloc(1, capacity));
    if (!data) {
        raise_code(ERR_OUT_OF_MEMORY);
        return;
    }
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
    if (!text) {
        raise_code(ERR_RUNTIME);
        return;
    }
    u64 len = strnlen(text, LONGEST_TEXT + 1);
    if (len > LONGEST_TEXT) {
        raise_code(ERR_RUNTIME);
        len = LONGEST_TEXT;
    }
    strbuf_append_bytes(buffer, text, len);
}

void strbuf_free(StringBuffer* buffer) {
    free(buffer->data);
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
}

}  // namespace tarvik
