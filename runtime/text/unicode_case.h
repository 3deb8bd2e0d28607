// Case mapping and case tests of single code points, from small built-in rules instead of a
// Unicode database: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic with its supplement,
// Armenian, Georgian capitals (upper-case test only) and the fullwidth Latin letters.
//
// The functions are pure and total and need no Values, so the String and Char natives and
// code generated for typed functions share them. A code point outside the covered ranges maps
// to itself and tests false. The tests and the mappings do not mirror each other exactly:
// Georgian capitals test upper but have no lower form here, U+00DF and U+0149 test lower but
// map to themselves, U+0130 lowers to plain 'i', and U+03C2 is neither.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

u32 unicode_to_lower(u32 cp);
u32 unicode_to_upper(u32 cp);
bool unicode_is_upper(u32 cp);
bool unicode_is_lower(u32 cp);

}  // namespace tarvik
