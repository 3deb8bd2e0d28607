// The logic behind the property, literal, type-test, conversion and export instructions:
// ordinary functions that the interpreter's handlers call, so that the handlers stay short.
// Values passed in are borrowed unless a comment says that a reference is taken over; a
// Value returned is a new reference for the caller.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// GET_PROPERTY: the member of target named by the string `name`. On objects, exceptions,
// classes and instances: the member (a method flagged FN_METHOD comes back bound to the
// target; on a class a method that is not static raises code 21 and gives nil), nil when
// missing. On a module: its export (a missing name prints "Import error: symbol '%s' not
// found in library" and raises code 6). Anything else: nil.
Value get_property(Value target, Value name);

// SET_PROPERTY: stores value (taken over) under `name` in target (borrowed). Not an object,
// exception, class or instance: code 0 "Cannot set property on non-object"; frozen: code 19;
// an instance field its class does not declare: code 24. The copy rule applies to value.
void set_property(Value target, Value name, Value value);

// BUILD_OBJECT: pops n key/value pairs (value on top) and gives the object, or 0 after
// raising (fewer than 2n values: code 12; a literal nested 64 deep, as clone.h counts it: code
// 15).
Value build_object(u32 n);

// BUILD_ARRAY: pops n elements (element 0 on top) and gives the array, or 0 after raising
// (fewer than n values: code 12; an element outside the mask: code 22; nested 64 deep: code 15).
// Mask 4 builds a typed array of f64 items; another non-zero mask becomes the element type.
Value build_array(u32 n, u32 mask);

// LEN: bytes of a string, items of an array or block, entries of an object or exception,
// fields of an instance, own non-field members of a class; 0 for everything else.
i64 value_length(Value v);

// TYPE: the type mask of a value (every array 0x40, the null Value 0xFFFFFFFF).
u32 value_type_word(Value v);

// HAS_KEY: whether key is in container (object member by name, array item by value_equal,
// substring or byte of a string).
bool has_key(Value container, Value key);

// TO_STRING: the text of a value as a string (a string itself, retained; a block its bytes).
Value to_string_value(Value v);

// TO_INT and TO_FLOAT: the number, or 0 (no value) after raising code 3 for a value of no
// numeric reading (arrays, objects, the null Value, ...).
Value convert_to_int(Value v);
Value convert_to_float(Value v);
// TO_CHAR: the char of the low 8 bits of the number (the first byte of a string), or 0 after
// raising code 3 for floats and values of no numeric reading.
Value convert_to_char(Value v);
// TO_I8 .. TO_U32: value_to_int_parse kept to `bits` bits, sign- or zero-extended.
Value convert_narrow(Value v, u32 bits, bool is_signed);

// EXPORT: publishes the value of `name` in the current scope's own table under a copy of
// the alias text in the scope's export table. Anything missing: nothing happens.
void export_symbol(Value name, Value alias);

// BREAKPOINT: with --verbose or --trace the disassembly window around the instruction at
// offset `at`; then the debugger's stop with "Breakpoint:%d" (which ends any step in progress
// and decides whether the line hook stays on). Returns when the program may continue.
struct CallFrame;
struct Chunk;
void breakpoint_stop(Chunk* chunk, CallFrame* frame, u32 at, u32 code);

}  // namespace tarvik
