#include "compiler/front/literals.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/front/ast.h"
#include "compiler/diagnostics.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/string.h"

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
    u8 b = p[0];
    if (b < 0x80) return b;
    u32 need, cp;
    if ((b & 0xE0) == 0xC0) {
        need = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        need = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        need = 3;
        cp = b & 0x07;
    } else {
        return b;  // a continuation byte or F8..FF stands for itself
    }
    for (u32 k = 1; k <= need; k++) {
        if ((p[k] & 0xC0) != 0x80) return 0;  // also stops at the terminating NUL
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    return cp;
}

Value LiteralToValue(const AstNode* node) {
    if (!node || node->kind != AST_LITERAL) {
        flush_stdout();
        printf("[Compiler] Convert literal called on non-literal on line %d.\n", node ? int(node->line) : 0);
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
