// Strict UTF-8 encoding and decoding of single code points: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Writes the shortest UTF-8 form of cp and a NUL into out; returns the bytes written (1..4).
// A surrogate or a code point of 0x110000 or more gives 0 and writes nothing.
u32 utf8_encode(u32 cp, char out[5]);
// Decodes the code point that starts at bytes[index] within length bytes. False (nothing
// written) when index is outside 0..length-1 or the sequence is not strict UTF-8.
bool utf8_decode_at(const u8* bytes, i32 length, u32 index, u32* code_point, u32* width);
// Decodes the code point at the start of bytes, of which `available` may be read. False
// (nothing written) for null bytes, available <= 0 or a sequence that is not strict UTF-8.
bool utf8_decode(const u8* bytes, i32 available, u32* code_point, u64* width);

}  // namespace tarvik
