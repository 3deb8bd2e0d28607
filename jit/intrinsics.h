// The two tables of functions compiled code calls without the native registry: the integer
// intrinsics of CALL_BUILTIN_I (character classes, case mapping, bit counts) and the double
// functions of CALL_BUILTIN and CALL_BUILTIN2 (the maths library and the Math module's own
// double functions). Every entry is JIT_ABI and pure: it allocates nothing and raises nothing.
//
// The character intrinsics read the low 32 bits of their argument as a code point and answer
// from the system's one copy of the Unicode data (runtime/text/unicode_class.h and
// unicode_case.h), the same rules the Char natives follow, so compiled and interpreted code
// classify and map every character alike.
#pragma once

#include "jit/jit_abi.h"
#include "runtime/values/value.h"

namespace tarvik {

// One 64-bit integer in (a code point or an int, untagged), a 32-bit int out: generated code
// sign-extends eax, so only the low 32 bits of a result count. Predicates give exactly 0 or 1.
using JitIntrinsicFn = i32(JIT_ABI*)(i64 x) noexcept;

constexpr u32 JIT_INTRINSIC_COUNT = 26;
extern const JitIntrinsicFn JIT_INTRINSIC_TABLE[JIT_INTRINSIC_COUNT];

i32 JIT_ABI jit_char_is_alpha(i64 c) noexcept;       //  0 Char.IsAlpha
i32 JIT_ABI jit_char_is_digit(i64 c) noexcept;       //  1 Char.IsDigit
i32 JIT_ABI jit_char_is_alnum(i64 c) noexcept;       //  2 Char.IsAlNum
i32 JIT_ABI jit_char_is_upper(i64 c) noexcept;       //  3 Char.IsUpper
i32 JIT_ABI jit_char_is_lower(i64 c) noexcept;       //  4 Char.IsLower
i32 JIT_ABI jit_char_is_space(i64 c) noexcept;       //  5 Char.IsSpace
i32 JIT_ABI jit_char_is_punct(i64 c) noexcept;       //  6 Char.IsPunct
i32 JIT_ABI jit_char_is_xdigit(i64 c) noexcept;      //  7 Char.IsXDigit
i32 JIT_ABI jit_char_is_print(i64 c) noexcept;       //  8 Char.IsPrint
i32 JIT_ABI jit_char_is_control(i64 c) noexcept;     //  9 Char.IsControl
i32 JIT_ABI jit_char_to_upper(i64 c) noexcept;       // 10 Char.ToUpper
i32 JIT_ABI jit_char_to_lower(i64 c) noexcept;       // 11 Char.ToLower
i32 JIT_ABI jit_char_swap_case(i64 c) noexcept;      // 12 Char.SwapCase
i32 JIT_ABI jit_char_is_ascii(i64 c) noexcept;       // 13 Char.IsAscii
i32 JIT_ABI jit_char_is_cased(i64 c) noexcept;       // 14 Char.IsCased
i32 JIT_ABI jit_char_is_newline(i64 c) noexcept;     // 15 Char.IsNewline
i32 JIT_ABI jit_char_utf8_len(i64 c) noexcept;       // 16 Char.Utf8Len
i32 JIT_ABI jit_char_digit_value(i64 c) noexcept;    // 17 Char.DigitValue: 0..9 or -1
i32 JIT_ABI jit_math_bit_count(i64 x) noexcept;      // 18 Math.BitCount
i32 JIT_ABI jit_math_leading_zeros(i64 x) noexcept;  // 19 Math.LeadingZeros (64 for 0)
i32 JIT_ABI jit_math_trailing_zeros(i64 x) noexcept; // 20 Math.TrailingZeros (64 for 0)
i32 JIT_ABI jit_math_bit_length(i64 x) noexcept;     // 21 Math.BitLength
i32 JIT_ABI jit_abs_int(i64 x) noexcept;             // 22 (no builtin selects it)
i32 JIT_ABI jit_math_sign(i64 x) noexcept;           // 23 Math.Sign
i32 JIT_ABI jit_char_code(i64 c) noexcept;           // 24 Char.Code
i32 JIT_ABI jit_char_from_int(i64 x) noexcept;       // 25 Char.FromInt

// A slot of the math table: one of the two pointers is set, by the slot's argument count.
using JitMathUnaryFn = f64(JIT_ABI*)(f64 x);
using JitMathBinaryFn = f64(JIT_ABI*)(f64 x, f64 y);
struct JitMathSlot {
    JitMathUnaryFn unary;
    JitMathBinaryFn binary;
};

constexpr u32 JIT_MATH_SLOT_COUNT = 49;
extern const JitMathSlot JIT_MATH_TABLE[JIT_MATH_SLOT_COUNT];

// The address generated code calls for a math slot, and the slot's argument count (1 or 2).
inline const void* jit_math_slot_address(u32 slot) {
    const JitMathSlot& s = JIT_MATH_TABLE[slot];
    return s.unary ? reinterpret_cast<const void*>(s.unary) : reinterpret_cast<const void*>(s.binary);
}
inline u32 jit_math_slot_arity(u32 slot) { return JIT_MATH_TABLE[slot].unary ? 1 : 2; }

// The maths library's own function of a slot (the platform's convention, arguments and result
// in xmm0 and xmm1 as for the slot's entry), or null for the slots that have none: generated
// code that saves the registers it needs itself may call it instead of the slot's entry, whose
// change of convention saves every vector register the platform lets the library change.
const void* jit_math_slot_library_function(u32 slot);

}  // namespace tarvik
