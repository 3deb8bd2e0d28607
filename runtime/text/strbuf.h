// A growable NUL-terminated byte buffer for building text (lexer, JSON, the DAP server and
// many natives). The data stays NUL-terminated while it exists; capacity starts at 16 and
// doubles, and stays below 2^31.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct StringBuffer {
    char* data;      // NUL-terminated while not null
    u64 length;      // bytes before the NUL
    u64 capacity;    // bytes allocated
};

// Allocates the data (capacity 0 means 16), zeroed, length 0. A capacity of 2^31 or more
// raises code 6; an allocation failure raises code 8. On failure data is null and capacity 0.
void strbuf_init(StringBuffer* buffer, u64 capacity);
// Makes room for n more bytes plus the NUL, doubling the capacity. Returns true when the
// room is there; on failure raises code 8 and leaves the buffer as it was. A buffer without
// data is left alone (false).
bool strbuf_reserve(StringBuffer* buffer, u64 n);
// The appends reserve first and write only when the room is there; a failed reservation
// skips the append (its error is already raised). The NUL follows the data afterwards.
void strbuf_append_char(StringBuffer* buffer, u8 c);
// A null text raises code 6 and appends nothing; a text longer than MAX_STRING_BYTES raises
// code 6 and its first 0x10000000 bytes are appended.
void strbuf_append_cstr(StringBuffer* buffer, const char* text);
void strbuf_append_bytes(StringBuffer* buffer, const void* bytes, u64 n);
// Frees the data and leaves the buffer empty (data null, length and capacity 0).
void strbuf_free(StringBuffer* buffer);

// The decimal digits of n with a leading "-" (the smallest i64 included) written into out,
// which must hold 21 bytes. Returns the number of characters written (without the NUL).
u32 format_int_digits(i64 n, char* out);

}  // namespace tarvik
