// The JSON writer: Values to JSON text, compact or indented by two blanks per level, with
// object keys in table order or sorted bytewise. Reference cycles, nesting beyond
// JSON_MAX_DEPTH and output beyond JSON_MAX_OUTPUT bytes stop the write with an error code;
// values JSON cannot hold (chars, functions, NaN, ...) are written as null.
#pragma once

#include "lib/core/json_reader.h"

namespace tarvik {

constexpr u64 JSON_MAX_OUTPUT = 0x8000000;

enum JsonWriteError : u32 {
    JSON_WRITE_OK = 0,
    JSON_WRITE_CYCLE = 1,      // a container holds itself on the current path
    JSON_WRITE_DEPTH = 2,      // a value at depth JSON_MAX_DEPTH + 1
    JSON_WRITE_TOO_LONG = 3,   // the text would pass JSON_MAX_OUTPUT bytes
    JSON_WRITE_NO_MEMORY = 4,  // the buffer could not grow (error 8 raised)
};

struct JsonWriter {
    char* data;       // counted allocation; not NUL-terminated while writing
    u64 length;
    u64 capacity;
    u32 pretty;
    u32 sort_keys;
    u32 error;
    Value ancestors[JSON_MAX_DEPTH + 1];
};

// Starts a writer with a buffer of 128 bytes (error JSON_WRITE_NO_MEMORY when that fails).
void json_writer_init(JsonWriter* w, bool pretty, bool sort_keys);
// Appends the text of v; level is the indentation level, depth the nesting depth.
void json_write_value(JsonWriter* w, Value v, u32 level, u32 depth);
// Appends a byte run (a separator between values written by the caller).
void json_write_raw(JsonWriter* w, const char* bytes, u64 n);
// Appends one JSON string of the bytes up to the first NUL of (bytes, n).
void json_write_quoted(JsonWriter* w, const char* bytes, u64 n);
// Frees the buffer.
void json_writer_free(JsonWriter* w);
// The text as a new string (the buffer is freed); nil with error 8 raised on failure.
Value json_writer_take_string(JsonWriter* w);

}  // namespace tarvik
