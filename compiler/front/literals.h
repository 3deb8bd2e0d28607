// Literal texts of the tree turned into constant Values for the bytecode compiler.
// ParseIntLiteral lives in compiler/front/literal.h.
#pragma once

#include "compiler/front/literal.h"
#include "runtime/values/value.h"

namespace tarvik {

struct AstNode;

// strtod with '.' as the decimal point whatever the locale; trailing text is ignored; 0.0 for null.
f64 ParseFloatLiteral(const char* text);
// The first code point of UTF-8 text (0 for null; a broken sequence gives 0, a stray byte itself).
u32 DecodeCharLiteral(const char* text);
// The literal node's value as a new reference (aborts on an unparsable integer).
Value LiteralToValue(const AstNode* node);
// 1 and the value when the node is an integer literal from 0 to 255.
i32 SmallIndexLiteral(const AstNode* node, u8* value);
// 1 and the value when the node is an integer literal that parses.
i32 IntLiteralValue(const AstNode* node, i64* value);

}  // namespace tarvik
