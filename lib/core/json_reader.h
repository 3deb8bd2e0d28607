// The JSON reader: strict RFC 8259 text to Values (objects, arrays, strings, ints, floats,
// bools, nil), with limits on nesting, on the number of values and on string sizes, and
// skippers that step over a value without building it (for streaming selection).
//
// Recursion follows the nesting of the text and is cut at JSON_MAX_DEPTH, so the machine
// stack never holds more than that many reader frames.
#pragma once

#include <cstddef>

#include "runtime/native_api.h"

namespace tarvik {

constexpr u32 MAX_JSON_NODES = 0x400000;      // values one text may hold
constexpr u32 JSON_MAX_DEPTH = 256;           // deepest value (the top value has depth 0)
constexpr u32 JSON_MAX_STRING = 0x8000000;    // bytes of one decoded string

struct JsonReader {
    const char* start;
    const char* cursor;
    const char* end;      // one past the last byte; no terminating NUL is needed
    u32 nodes;            // values read so far
    u32 failed;           // 1 once a read failed; every later read gives nothing
    u32 node_limit_hit;   // 1 when the failure was too many values
};

inline void json_reader_init(JsonReader* r, const char* text, size_t length) {
    r->start = text;
    r->cursor = text;
    r->end = text + length;
    r->nodes = 0;
    r->failed = 0;
    r->node_limit_hit = 0;
}

// Steps over blanks, tabs, line feeds and carriage returns.
inline void json_skip_whitespace(JsonReader* r) {
    const char* p = r->cursor;
    const char* e = r->end;
    while (p < e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
    r->cursor = p;
}

// Reads one value at the cursor (owned), or NULL_VALUE after setting failed. A value at
// depth above JSON_MAX_DEPTH fails.
Value json_read_value(JsonReader* r, u32 depth);

// Reads a whole text: one value, then only white space. NULL_VALUE when either fails (the
// reader tells why through node_limit_hit).
Value json_read_document(JsonReader* r);

// Lenient skippers over text that need not be valid: a string token at the cursor (which
// must be a quote), and any value (objects, arrays, strings, literals, number-like text).
// json_skip_value gives false when it consumes nothing or nests to JSON_MAX_DEPTH + 1.
bool json_skip_string(JsonReader* r);
bool json_skip_value(JsonReader* r, u32 depth);

// Reads the string token at the cursor (which must be a quote) into a new string Value, or
// NULL_VALUE after setting failed.
Value json_read_string(JsonReader* r);

}  // namespace tarvik
