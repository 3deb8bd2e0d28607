// Character classes of single code points: ASCII by the classic (POSIX locale) classes,
// Latin-1 by fixed ranges, the rest of the Basic Multilingual Plane by two sorted range tables
// (letters; decimal digits). Pure functions without Values, shared by the Char natives and
// code generated for typed functions.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct CodePointRange {
    u32 first, last;  // inclusive
};

// Letters above U+00FF (whole script blocks where a block is mostly letters, so some digits
// and marks count too), sorted and disjoint.
constexpr u32 CHAR_LETTER_RANGE_COUNT = 290;
extern const CodePointRange CHAR_LETTER_RANGES[CHAR_LETTER_RANGE_COUNT];
// The blocks of ten decimal digits above U+007F, sorted.
constexpr u32 CHAR_DIGIT_RANGE_COUNT = 36;
extern const CodePointRange CHAR_DIGIT_RANGES[CHAR_DIGIT_RANGE_COUNT];

// The index of the range holding cp (bisection), or -1.
i32 find_code_point_range(const CodePointRange* ranges, u32 count, u32 cp);

bool unicode_is_alpha(u32 cp);
bool unicode_is_digit(u32 cp);
bool unicode_is_alnum(u32 cp);
bool unicode_is_space(u32 cp);
bool unicode_is_punct(u32 cp);    // ASCII only
bool unicode_is_xdigit(u32 cp);   // ASCII only
bool unicode_is_print(u32 cp);
bool unicode_is_control(u32 cp);
bool unicode_is_newline(u32 cp);
bool unicode_is_cased(u32 cp);
u32 unicode_swap_case(u32 cp);
// 0..9 for a decimal digit, else -1.
i32 unicode_digit_value(u32 cp);
// The bytes of cp's UTF-8 form by its size alone (no validation): 1, 2, 3 or 4.
u32 unicode_utf8_length(u32 cp);

}  // namespace tarvik
