// The binary operators for every pair of operand types: 64-bit wrapping integer arithmetic
// (with boxing of large results), float arithmetic, bit operations on integers, text
// concatenation with +, merging of objects and appending to arrays. The interpreter handles
// two immediate integers itself and falls back to apply_binary_operator otherwise.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Operator numbers (ArithOp): 0 + 1 - 2 * 3 / 4 % 5 ^^ 6 & 7 | 8 ^ 9 << 10 >>.
constexpr u32 OPERATOR_COUNT = 11;
extern const char* const OPERATOR_NAMES[OPERATOR_COUNT];
// The operator's text, "?" above 10.
const char* operator_name(u32 op);

// x + y and x * y with x the first operand of the machine instruction, whatever the C++
// compiler would choose for a commutative operation: with two NaN operands the result is x's
// NaN, so its sign (printed "nan" or "-nan") is the left operand's on every path that
// computes these operators, and compiled code, which also keeps the left operand first,
// gives the same.
[[gnu::always_inline]] inline f64 float_sum(f64 x, f64 y) {
#if defined(__x86_64__)
    __asm__("addsd %1, %0" : "+x"(x) : "x"(y));
    return x;
#else
    return x + y;
#endif
}
[[gnu::always_inline]] inline f64 float_product(f64 x, f64 y) {
#if defined(__x86_64__)
    __asm__("mulsd %1, %0" : "+x"(x) : "x"(y));
    return x;
#else
    return x * y;
#endif
}

// a op b as a new Value owned by the caller; a and b are borrowed. After an error (raised on
// the current fiber) the result is the NilCell.
Value apply_binary_operator(Value a, Value b, u32 op);

// Raises code 3 with "Operator '%s' requires integer operands (got %s and %s)" or "Operator
// '%s' is not supported between %s and %s".
void raise_operator_error(Value a, Value b, u32 op, bool integer_required);
// The message raise_operator_error raises, cut to at most 160 bytes (NUL included).
void format_operator_error(Value a, Value b, u32 op, bool integer_required, char* out,
                           u64 size);

// a += b for an array a that only the place being assigned holds (the register, element or
// field the result replaces): b's items, or b itself, go onto a's own storage, which grows
// geometrically, instead of into a copy of a, so a run of appends costs linear time. No
// other holder of a exists to see it change; a's items stay the values they were rather than
// deep copies of them. True when done (also when a's storage could not grow: error 8
// raised, a unchanged); false, with nothing changed, for anything else: a shared, frozen or
// static array, or an append that could stop half-way (the size limit, a typed array and a
// value that is no number), which the copying `+` handles.
bool array_append_in_place(Value a, Value b);

// Copies src's entries (key and value retained, replacing existing keys) into dst. Both must
// be TYPE_OBJECT cells; otherwise nothing happens.
void object_merge_into(Value dst, Value src);

// Integer results: immediate when -2^60 <= r < 2^60, else a boxed TYPE_INT cell.
inline Value int_result(i64 r) { return fits_immediate_int(r) ? make_immediate_int(r) : new_int(r); }

// The integer arithmetic of the operators on two integers (op 0..10; wrapping, truncating
// division, clamped power, shifts by the count AND 63). Division and remainder by zero raise
// code 1 and 2 and set *ok to false.
i64 integer_arithmetic(i64 x, i64 y, u32 op, bool* ok);

// The text concatenation of + (rule 7) and of CONCAT/CONCAT_N: the texts of the values
// (value_to_cstring) joined. always_out_of_line gives an out-of-line string however short
// (the + operator); otherwise results of at most 7 bytes are inline. A total of 0x7FFFFFFF
// bytes or more raises code 6 and gives the NilCell.
Value concat_values(const Value* values, u32 n, bool always_out_of_line);

}  // namespace tarvik
