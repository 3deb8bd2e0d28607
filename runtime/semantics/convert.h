// Conversions of any Value into text, numbers and truth, and the printers that write Values
// on standard output. None of these raise errors: they define what a value "is" as text or
// number everywhere in the system (concatenation, messages, natives taking any argument).
//
// Three text forms exist and are kept apart:
//   value_to_cstring  - the text used by concatenation and messages ("null" for nil,
//                       "[object]", integral floats as integers, else "%g");
//   print_value       - what Console.Write shows ("nil", object and array contents, floats
//                       "%.15g", backslash sequences in strings interpreted);
//   to_string_text    - the result of the TO_STRING instruction ("nil", quoted chars,
//                       "<array[3]>", "<object>", ...).
#pragma once

#include <cstdio>

#include "runtime/values/value.h"

namespace tarvik {

struct ObjectTable;

// One process-wide scratch buffer for brief conversions (VM thread only; not re-entrant).
constexpr u64 VALUE_TEXT_BUFFER_SIZE = 64;
extern char value_text_buffer[VALUE_TEXT_BUFFER_SIZE];
// Nesting depth of print_value; printing stops with "..." at 64.
extern i32 print_depth;
constexpr i32 PRINT_DEPTH_LIMIT = 64;

// The text of v: a constant text, the string's own bytes (borrowed from the cell) or the
// buffer. The buffer must hold at least 24 bytes.
const char* value_to_cstring(Value v, char* buffer, u64 size);

// Numbers and truth of any Value. value_to_int truncates floats toward zero; NaN and floats
// outside the i64 range give -2^63. value_to_int_parse also reads a string's leading decimal
// integer the way atoll does.
i64 value_to_int(Value v);
i64 value_to_int_parse(Value v);
f64 value_to_float(Value v);
bool value_truthy(Value v);

// Renders a TypeMask for compiler messages: "any", "none", "int|string", "[float]", ...
void type_mask_text(u32 mask, char* buffer, u64 size);

// The TO_STRING text of v for every kind except strings and blocks (which TO_STRING turns into
// a string of their own bytes): "nil", "true", "'a'", "42", "2.5", "<array[3]>", "<object>",
// "<exception>", "<module>", "<fn>", "Module.Name" for a builtin, "<unknown type %d>".
// Written into buffer (at most size - 1 bytes, cut when longer).
void to_string_text(Value v, char* buffer, u64 size);

// Printers on standard output; no newline at the end unless said.
void print_value(Value v);
void print_value_debug(Value v);  // ends with a newline
void print_array(Value v);
void print_object_table(const ObjectTable* table);

// The same printers writing into any stdio stream (the disassembler and reports use them).
void fprint_value(FILE* out, Value v);
void fprint_array(FILE* out, Value v);
void fprint_object_table(FILE* out, const ObjectTable* table);

// The decimal digits of n with a leading "-" (the smallest i64 included) written into out,
// which must hold 21 bytes. Returns the number of characters written (without the NUL).
u32 format_int_digits(i64 n, char* out);

// The descriptor of a stream cell: the low 32 bits of its payload (-1 once closed); the kind
// byte lives above it in the same word.
inline i32 stream_cell_descriptor(const HeapCell* c) { return i32(u32(c->payload & 0xFFFFFFFFu)); }

// Text and printing of the kinds whose records are defined elsewhere in the runtime. The
// function hooks start out reading the FunctionRecord; the exception printer is installed by
// the Exception code (a module's name comes from the module loader through its seam). Until a
// printer is installed, print_value shows "[Unknown %d]" with the cell's type (the text given
// for a kind it cannot render).
struct ValuePrintHooks {
    // The name Value of a function cell, or 0 when it has none.
    Value (*function_name)(const HeapCell* cell);
    // "<fn(%d) Flags:%X Hash:%llX>" (arity, flags, key of the name).
    void (*print_function)(FILE* out, const HeapCell* cell);
    // An exception cell as print_exception shows it.
    void (*print_exception)(FILE* out, const HeapCell* cell);
};
extern ValuePrintHooks value_print_hooks;

}  // namespace tarvik
