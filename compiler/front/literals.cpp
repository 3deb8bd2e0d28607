#include "compiler/front/literals.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/front/ast.h"
#include "compiler/diagnostics.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/string.h"
#include "runtime/text/utf8.h"

namespace tarvik {

f64 ParseFloatLiteral(const char* text) {
    if (!text) return 0.0;
    const lconv* lc = localeconv();
    char point = (lc && lc->decimal_point && lc->decimal_point[0]) ? lc->decimal_point[0] : '.';
    size_t n = strlen(text);
    if (point != '.' && n < 64) {
        char buffer[64];
        memcpy(buffer, text, n + 1);
        for (size_t i = 0; i < n; i++)
            if (buffer[i] == '.') buffer[i] = point;
        return strtod(buffer, nullptr);
    }
    return strtod(text, nullptr);
}

u32 DecodeCharLiteral(const char* text) {
    if (!text) return 0;
    const u8* p = reinterpret_cast<const u8*>(text);
    const u8 b = p[0];
    if (b < 0x80) return b;
    u32 cp;
    u64 width;
    if (utf8_decode(p, i32(strnlen(text, 4)), &cp, &width)) return cp;
    // A continuation byte or F8..FF stands for itself; any other broken sequence (cut short,
    // overlong, a surrogate, beyond U+10FFFF) is no character.
    return (b & 0xC0) == 0x80 || b >= 0xF8 ? b : 0;
}

Value LiteralToValue(const AstNode* node) {
    if (!node || node->kind != AST_LITERAL) {
        EmitCompilerLine(LINE_TO_STDOUT, node ? node->line : 0, 0,
                         "[Compiler] Convert literal called on non-literal on line %d.\n", node ? int(node->line) : 0);
        return nil_value();
    }
    const char* text = node->literal.text;
    if (!text) return nil_value();
    switch (node->literal.type) {
    case LIT_NIL: return nil_value();
    case LIT_STRING: return new_string(text);
    case LIT_INT: {
        i64 v = 0;
        if (!ParseIntLiteral(text, &v)) {
            ReportCompilerError("[Compiler] Invalid integer literal '%s' on line %d.\n", text, int(node->line));
            abort_compile();
        }
        return fits_immediate_int(v) ? make_immediate_int(v) : new_boxed_int(v);
    }
    case LIT_FLOAT: return new_float(ParseFloatLiteral(text));
    case LIT_CHAR: return make_char(DecodeCharLiteral(text));
    case LIT_BOOL: return make_bool(strcmp(text, "true") == 0);
    default:
        ReportCompilerError("[Compiler] Unknown literal type on line %d.\n", int(node->line));
        abort_compile();
    }
}

i32 IntLiteralValue(const AstNode* node, i64* value) {
    if (!node || node->kind != AST_LITERAL || node->literal.type != LIT_INT) return 0;
    return ParseIntLiteral(node->literal.text, value);
}

i32 SmallIndexLiteral(const AstNode* node, u8* value) {
    i64 v;
    if (!IntLiteralValue(node, &v) || v < 0 || v > 255) return 0;
    if (value) *value = u8(v);
    return 1;
}

}  // namespace tarvik
