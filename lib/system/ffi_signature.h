// Signature texts of plugin functions, such as "fn(int, string|nil): bool": up to 16
// parameter type expressions and a return type expression, each one or more type words joined
// by "|" (nil, any, bool, int, i8..u64, float, number, numeric, char, string, array, object,
// block, pointer, ptr, function, fn, builtin, ffi, callable).
#pragma once

#include "lib/system/ffi_values.h"

namespace tarvik {

// Parses text into rec's parameter count, parameter masks and return mask. The record is to
// start with count 0 and zero masks. False for a malformed text (rec then holds a partial
// result the caller discards).
bool ffi_parse_signature(const char* text, FfiFunctionRecord* rec);

}  // namespace tarvik
