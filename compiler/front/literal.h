// Literal texts of the tree read as values. Literals stay texts in the AST; every pass that
// needs a literal's value reads it through these.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// An integer literal's text: an optional sign, then 0b/0B, 0o/0O or 0x/0X and digits of that
// base, else decimal digits (a leading 0 is not octal). Returns 1 and the value, or 0 for a
// null text or pointer, no digits, junk after the digits, or a value outside the i64 range
// (-9223372036854775808 is accepted).
i32 ParseIntLiteral(const char* text, i64* value);

}  // namespace tarvik
