#include "compiler/front/lexer.h"

#include <cstdio>
#include <cstring>

#include "compiler/front/ast.h"
#include "runtime/errors/diag.h"
#include "runtime/text/utf8.h"

namespace tarvik {

namespace {

inline bool is_blank(u8 c) {
    // isspace in the "C" locale, without depending on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_digit(u8 c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ident_start(u8 c) { return c == '_' || is_alpha(c); }
inline bool is_ident_part(u8 c) { return c == '_' || is_alpha(c) || is_digit(c); }
inline bool is_hex(u8 c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline u32 hex_value(u8 c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

const char* const STRING_TOO_LONG = "Error: String literal too long (>%d chars) at line %d\n";
const char* const TOKEN_TOO_LONG =
    "Error: Token length exceeds maximum allowed length of %d characters at line %d, column %d.\n";

// Fatal lexical errors print one line on stderr and end the compilation.
[[noreturn]] void lex_fatal(const char* message, u32 line) {
    flush_stdout();
    fprintf(stderr, "Error: %s at line %d.\n", message, int(line));
    abort_compile();
}

[[noreturn]] void string_too_long(u32 line) {
    flush_stdout();
    fprintf(stderr, STRING_TOO_LONG, int(MAX_STRING_LITERAL_BYTES), int(line));
    abort_compile();
}

[[noreturn]] void token_too_long(u32 line, u32 column) {
    flush_stdout();
    fprintf(stderr, TOKEN_TOO_LONG, int(MAX_TOKEN_BYTES), int(line), int(column));
    abort_compile();
}

char* copy_text(const char* bytes, size_t n) { return AstStrndup(bytes, n); }

void finish(Token* out, const LexerState* lx, u32 kind, char* text) {
    out->kind = kind;
    out->keyword = KW_NONE;
    out->text = text;
    out->end_line = lx->line;
    out->end_column = lx->column;
}

inline const u8* bytes_of(const LexerState* lx) {
    return reinterpret_cast<const u8*>(lx->source);
}

// Skips blanks and comments. Returns false at the end of the text.
bool skip_blanks_and_comments(LexerState* lx) {
    const u8* s = bytes_of(lx);
    for (;;) {
        if (lx->position >= lx->length) return false;
        u8 c = s[lx->position];
        if (is_blank(c)) {
            lx->position++;
            if (c == '\n') {
                lx->line++;
                lx->column = 1;
            } else {
                lx->column++;
            }
            continue;
        }
        if (c == '/' && lx->position + 1 < lx->length) {
            u8 next = s[lx->position + 1];
            if (next == '/') {
                while (lx->position < lx->length && s[lx->position] != '\n') {
                    lx->position++;
                    lx->column++;
                }
                if (lx->position < lx->length) {  // over the line feed
                    lx->position++;
                    lx->line++;
                    lx->column = 1;
                }
                continue;
            }
            if (next == '*') {
                lx->position += 2;
                lx->column += 2;
                u32 depth = 1;
                for (;;) {
                    if (lx->position >= lx->length) {
                        flush_stdout();
                        fprintf(stderr,
                                "Warning: Unterminated multi-line comment; reached end of input "
                                "at line %d, column %d.\n",
                                int(lx->line), int(lx->column));
                        return false;
                    }
                    u8 b = s[lx->position];
                    bool pair = lx->position + 1 < lx->length;
                    if (b == '/' && pair && s[lx->position + 1] == '*') {
                        depth++;
                        lx->position += 2;
                        lx->column += 2;
                    } else if (b == '*' && pair && s[lx->position + 1] == '/') {
                        lx->position += 2;
                        lx->column += 2;
                        if (--depth == 0) break;
                    } else if (b == '\n') {
                        lx->position++;
                        lx->line++;
                        lx->column = 1;
                    } else {
                        lx->position++;
                        lx->column++;
                    }
                }
                continue;
            }
        }
        return true;
    }
}

void lex_word(Token* out, LexerState* lx) {
    const u8* s = bytes_of(lx);
    u32 start = lx->position;
    u32 end = start;
    while (end < lx->length && is_ident_part(s[end])) end++;
    u32 len = end - start;
    if (len > MAX_TOKEN_BYTES) token_too_long(out->line, out->column);
    lx->position = end;
    lx->column += len;
    const char* w = lx->source + start;
    if (len == 3 && memcmp(w, "and", 3) == 0) return finish(out, lx, TOKEN_AND, nullptr);
    if (len == 2 && memcmp(w, "in", 2) == 0) return finish(out, lx, TOKEN_IN, nullptr);
    if (len == 2 && memcmp(w, "is", 2) == 0) return finish(out, lx, TOKEN_IS, nullptr);
    if (len == 2 && memcmp(w, "or", 2) == 0) return finish(out, lx, TOKEN_OR, nullptr);
    u32 kw = LookupKeyword(w, i32(len));
    if (kw != KW_NONE) {
        finish(out, lx, TOKEN_KEYWORD, nullptr);
        out->keyword = kw;
        return;
    }
    finish(out, lx, TOKEN_IDENTIFIER, copy_text(w, len));
}

void lex_number(Token* out, LexerState* lx) {
    const u8* s = bytes_of(lx);
    const u32 n = lx->length;
    u32 start = lx->position;
    u32 p = start;
    u32 kind = TOKEN_INT;
    if (s[p] == '0' && p + 1 < n &&
        (s[p + 1] == 'x' || s[p + 1] == 'X' || s[p + 1] == 'b' || s[p + 1] == 'B' ||
         s[p + 1] == 'o' || s[p + 1] == 'O')) {
        bool hex = s[p + 1] == 'x' || s[p + 1] == 'X';
        p += 2;
        while (p < n && (s[p] == '_' || (hex ? is_hex(s[p]) : is_digit(s[p])))) p++;
    } else {
        while (p < n && (is_digit(s[p]) || s[p] == '_')) p++;
        if (p + 1 < n && s[p] == '.' && is_digit(s[p + 1])) {
            kind = TOKEN_FLOAT;
            p++;
            while (p < n && (is_digit(s[p]) || s[p] == '_')) p++;
        }
        if (p < n && (s[p] == 'e' || s[p] == 'E')) {
            u32 q = p + 1;
            if (q < n && (s[q] == '+' || s[q] == '-')) q++;
            if (q < n && is_digit(s[q])) {
                kind = TOKEN_FLOAT;
                while (q < n && (is_digit(s[q]) || s[q] == '_')) q++;
                p = q;
            }
            // Without a digit the 'e' starts the next token.
        }
    }
    u32 len = p - start;
    if (len > MAX_TOKEN_BYTES) token_too_long(out->line, out->column);
    lx->position = p;
    lx->column += len;
    char* text = static_cast<char*>(AstAlloc(len + 1));
    u32 k = 0;
    for (u32 i = start; i < p; ++i)
        if (s[i] != '_') text[k++] = char(s[i]);
    text[k] = '\0';
    finish(out, lx, kind, text);
}

void lex_triple_string(Token* out, LexerState* lx) {
    const u8* s = bytes_of(lx);
    const u32 n = lx->length;
    const u32 start_line = out->line;
    lx->position += 3;
    lx->column += 3;
    u32 value_start = lx->position;
    u32 p = value_start;
    while (p + 2 < n && !(s[p] == '"' && s[p + 1] == '"' && s[p + 2] == '"')) {
        if (s[p] == '\n') {
            lx->line++;
            lx->column = 1;
        } else {
            lx->column++;
        }
        p++;
    }
    if (p + 2 >= n) {  // no closing quotes before the end
        if (n - value_start <= MAX_STRING_LITERAL_BYTES)
            lex_fatal("unterminated triple-quoted string (end of input before closing \"\"\")",
                      start_line);
        string_too_long(start_line);
    }
    u32 len = p - value_start;
    if (len > MAX_STRING_LITERAL_BYTES) string_too_long(start_line);
    lx->position = p + 3;
    lx->column += 3;
    finish(out, lx, TOKEN_STRING, copy_text(lx->source + value_start, len));
}

void append_checked(std::string& buf, char c, u32 line) {
    buf.push_back(c);
    if (buf.size() > MAX_STRING_LITERAL_BYTES) string_too_long(line);
}

void append_utf8_checked(std::string& buf, u32 cp, u32 line) {
    AppendUtf8(&buf, cp);
    if (buf.size() > MAX_STRING_LITERAL_BYTES) string_too_long(line);
}

// Four hex digits at s[i..i+3] within n bytes.
bool four_hex(const u8* s, u32 n, u32 i, u32* cp) {
    if (i + 4 > n) return false;
    u32 v = 0;
    for (u32 k = 0; k < 4; ++k) {
        if (!is_hex(s[i + k])) return false;
        v = (v << 4) | hex_value(s[i + k]);
    }
    *cp = v;
    return true;
}

const char* const NUL_BACKSLASH_ZERO =
    "embedded NUL (\\0) in string literal - Tarvik strings cannot hold NUL, use a Buffer for "
    "binary data";
const char* const NUL_HEX =
    "embedded NUL (\\x00) in string literal - Tarvik strings cannot hold NUL, use a Buffer for "
    "binary data";
// A \u escape naming U+0000 would put a NUL into the text and cut the string short there.
const char* const NUL_UNICODE =
    "embedded NUL (\\u0000) in string literal - Tarvik strings cannot hold NUL, use a Buffer "
    "for binary data";

void lex_plain_string(Token* out, LexerState* lx) {
    const u8* s = bytes_of(lx);
    const u32 n = lx->length;
    std::string buf;
    buf.reserve(64);
    lx->position++;
    lx->column++;
    for (;;) {
        if (lx->position >= n)
            lex_fatal("unterminated string literal (end of input before closing quote)", lx->line);
        u8 c = s[lx->position];
        if (c == '"') {
            lx->position++;
            lx->column++;
            break;
        }
        if (c == '\n')
            lex_fatal("unterminated string literal (newline before closing quote)", lx->line);
        if (c != '\\') {
            lx->position++;
            lx->column++;
            append_checked(buf, char(c), lx->line);
            continue;
        }
        if (lx->position + 1 >= n)
            lex_fatal("unterminated string literal (end of input after '\\')", lx->line);
        u8 e = s[lx->position + 1];
        if (e == '\n') {  // line continuation
            lx->position += 2;
            lx->line++;
            lx->column = 1;
            continue;
        }
        if (e == '\r') {
            lx->position += 2;
            if (lx->position < n && s[lx->position] == '\n') lx->position++;
            lx->line++;
            lx->column = 1;
            continue;
        }
        u32 taken = 2;  // bytes of the escape
        switch (e) {
        case '"':
        case '\'':
        case '\\': append_checked(buf, char(e), lx->line); break;
        case 'b': append_checked(buf, '\b', lx->line); break;
        case 'f': append_checked(buf, '\f', lx->line); break;
        case 'n': append_checked(buf, '\n', lx->line); break;
        case 'r': append_checked(buf, '\r', lx->line); break;
        case 't': append_checked(buf, '\t', lx->line); break;
        case '0': lex_fatal(NUL_BACKSLASH_ZERO, lx->line);
        case 'x': {
            u32 i = lx->position + 2;
            if (i + 2 <= n && is_hex(s[i]) && is_hex(s[i + 1])) {
                u32 v = (hex_value(s[i]) << 4) | hex_value(s[i + 1]);
                if (v == 0) lex_fatal(NUL_HEX, lx->line);
                append_checked(buf, char(v), lx->line);  // one raw byte
                taken = 4;
            } else {
                append_checked(buf, 'x', lx->line);
            }
            break;
        }
        case 'u': {
            u32 cp = 0;
            i32 braced = LexUnicodeEscape(s, i32(n), i32(lx->position + 2), &cp);
            if (braced > 0) {
                taken = 2 + u32(braced);
            } else if (four_hex(s, n, lx->position + 2, &cp)) {
                taken = 6;
            } else {
                append_checked(buf, 'u', lx->line);
                break;
            }
            if (cp == 0) lex_fatal(NUL_UNICODE, lx->line);
            append_utf8_checked(buf, cp, lx->line);
            break;
        }
        default: append_checked(buf, char(e), lx->line); break;
        }
        lx->position += taken;
        lx->column += taken;
    }
    finish(out, lx, TOKEN_STRING, copy_text(buf.data(), buf.size()));
}

// Skips to the next quote (consumed), line feed or carriage return (not consumed).
void skip_rest_of_char_literal(LexerState* lx) {
    const u8* s = bytes_of(lx);
    while (lx->position < lx->length) {
        u8 c = s[lx->position];
        if (c == '\n' || c == '\r') return;
        lx->position++;
        lx->column++;
        if (c == '\'') return;
    }
}

}  // namespace

void InitLexer(LexerState* lexer, const char* text, u32 length) {
    lexer->source = text;
    lexer->position = 0;
    lexer->length = length;
    lexer->line = 1;
    lexer->column = 1;
    if (length >= 3 && u8(text[0]) == 0xEF && u8(text[1]) == 0xBB && u8(text[2]) == 0xBF)
        lexer->position = 3;
}

void FreeToken(Token* token) {
    AstFree(token->text);
    token->text = nullptr;
}

u32 LookupKeyword(const char* text, i32 length) {
    if (!text || length < 2 || length > 10) return KW_NONE;
    auto is = [&](const char* word) { return memcmp(text, word, size_t(length)) == 0; };
    switch (length) {
    case 2:
        if (is("fn")) return KW_FN;
        if (is("if")) return KW_IF;
        if (is("to")) return KW_TO;
        if (is("as")) return KW_AS;
        if (is("do")) return KW_DO;
        break;
    case 3:
        if (is("let") || is("var")) return KW_LET;
        if (is("for")) return KW_FOR;
        if (is("nil")) return KW_NIL;
        if (is("try")) return KW_TRY;
        if (is("new")) return KW_NEW;
        break;
    case 4:
        if (is("else")) return KW_ELSE;
        if (is("case")) return KW_CASE;
        if (is("iter")) return KW_ITER;
        if (is("from")) return KW_FROM;
        if (is("true")) return KW_TRUE;
        if (is("this")) return KW_THIS;
        if (is("enum")) return KW_ENUM;
        break;
    case 5:
        if (is("while")) return KW_WHILE;
        if (is("catch")) return KW_CATCH;
        if (is("break")) return KW_BREAK;
        if (is("false")) return KW_FALSE;
        if (is("const")) return KW_CONST;
        if (is("class")) return KW_CLASS;
        if (is("throw")) return KW_THROW;
        if (is("yield")) return KW_YIELD;
        if (is("async")) return KW_ASYNC;
        if (is("await")) return KW_AWAIT;
        if (is("guard")) return KW_GUARD;
        if (is("super")) return KW_SUPER;
        break;
    case 6:
        if (is("return")) return KW_RETURN;
        if (is("switch")) return KW_SWITCH;
        if (is("export")) return KW_EXPORT;
        if (is("import")) return KW_IMPORT;
        if (is("static")) return KW_STATIC;
        if (is("inline")) return KW_INLINE;
        if (is("global")) return KW_GLOBAL;
        break;
    case 7:
        if (is("default")) return KW_DEFAULT;
        if (is("foreach")) return KW_FOREACH;
        if (is("finally")) return KW_FINALLY;
        if (is("library")) return KW_LIBRARY;
        break;
    case 8:
        if (is("continue")) return KW_CONTINUE;
        break;
    case 10:
        if (is("breakpoint")) return KW_BREAKPOINT;
        break;
    default: break;
    }
    return KW_NONE;
}

i32 LexUnicodeEscape(const u8* bytes, i32 length, i32 index, u32* code_point) {
    if (!bytes || index < 0 || index >= length || bytes[index] != '{') return 0;
    i32 i = index + 1;
    u32 v = 0;
    i32 digits = 0;
    while (i < length && is_hex(bytes[i])) {
        if (++digits > 6) return 0;
        v = (v << 4) | hex_value(bytes[i]);
        i++;
    }
    if (digits == 0 || i >= length || bytes[i] != '}' || v > 0x10FFFF) return 0;
    *code_point = v;
    return digits + 2;
}

void AppendUtf8(std::string* out, u32 code_point) {
    char buf[5];
    u32 n = utf8_encode(code_point, buf);
    if (n == 0) {
        out->append("\xEF\xBF\xBD");
        return;
    }
    out->append(buf, n);
}

char* LexEscape(LexerState* lx) {
    const u8* s = bytes_of(lx);
    const u32 n = lx->length;
    lx->position++;  // the opening quote
    lx->column++;
    if (lx->position >= n || s[lx->position] == '\n' || s[lx->position] == '\r') return nullptr;
    std::string text;
    bool valid = true;
    u8 c = s[lx->position];
    if (c != '\\') {
        u32 cp = 0;
        u64 width = 0;
        if (!utf8_decode(s + lx->position, i32(n - lx->position), &cp, &width)) {
            valid = false;
        } else {
            text.assign(lx->source + lx->position, size_t(width));
            lx->position += u32(width);
            lx->column += u32(width);
        }
    } else if (lx->position + 1 >= n) {
        lx->position++;
        lx->column++;
        valid = false;
    } else {
        u8 e = s[lx->position + 1];
        u32 taken = 2;
        i64 cp = -1;
        switch (e) {
        case '"':
        case '\'':
        case '\\': cp = e; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case '0': cp = 0; break;
        case 'u': {
            u32 v = 0;
            i32 braced = LexUnicodeEscape(s, i32(n), i32(lx->position + 2), &v);
            if (braced > 0) {
                taken = 2 + u32(braced);
                cp = v;
            } else if (four_hex(s, n, lx->position + 2, &v)) {
                taken = 6;
                cp = v;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = -1;  // a surrogate is no character
            break;
        }
        case 'x': {
            u32 i = lx->position + 2;
            if (i + 2 <= n && is_hex(s[i]) && is_hex(s[i + 1])) {
                cp = (hex_value(s[i]) << 4) | hex_value(s[i + 1]);
                taken = 4;
            }
            break;
        }
        default: break;
        }
        lx->position += taken;
        lx->column += taken;
        if (cp < 0) {
            valid = false;
        } else if (cp > 0) {
            AppendUtf8(&text, u32(cp));
        }
    }
    if (valid && lx->position < n && s[lx->position] == '\'') {
        lx->position++;
        lx->column++;
        return copy_text(text.data(), text.size());
    }
    // No closing quote right after one character (or no valid character): the literal is
    // invalid; skip to its closing quote so that lexing resumes after it.
    skip_rest_of_char_literal(lx);
    return nullptr;
}

void LexNextToken(Token* out, LexerState* lx) {
    out->text = nullptr;
    out->keyword = KW_NONE;
    if (!skip_blanks_and_comments(lx)) {
        out->kind = TOKEN_EOF;
        out->line = out->end_line = lx->line;
        out->column = out->end_column = lx->column;
        return;
    }
    out->line = lx->line;
    out->column = lx->column;
    const u8* s = bytes_of(lx);
    const u32 n = lx->length;
    const u32 p = lx->position;
    const u8 c = s[p];

    if (is_ident_start(c)) return lex_word(out, lx);
    if (is_digit(c)) return lex_number(out, lx);
    if (c == '"') {
        if (p + 2 < n && s[p + 1] == '"' && s[p + 2] == '"') return lex_triple_string(out, lx);
        return lex_plain_string(out, lx);
    }
    if (c == '\'') {
        char* text = LexEscape(lx);
        if (text) return finish(out, lx, TOKEN_CHAR, text);
        return finish(out, lx, TOKEN_UNRECOGNISED, copy_text("'", 1));
    }

    // Operators, longest match first.
    const u8 c1 = p + 1 < n ? s[p + 1] : 0;
    const u8 c2 = p + 2 < n ? s[p + 2] : 0;
    u32 kind = TOKEN_UNRECOGNISED;
    u32 len = 0;
    if (p + 1 < n) {
        len = 2;
        switch (c) {
        case '=':
            if (c1 == '=') kind = TOKEN_EQ;
            else if (c1 == '>') kind = TOKEN_ARROW;
            break;
        case '!': if (c1 == '=') kind = TOKEN_NE; break;
        case '<':
            if (c1 == '=') kind = TOKEN_LE;
            else if (c1 == '<') {
                if (c2 == '=' && p + 2 < n) { kind = TOKEN_SHL_ASSIGN; len = 3; }
                else kind = TOKEN_SHL;
            }
            break;
        case '>':
            if (c1 == '=') kind = TOKEN_GE;
            else if (c1 == '>') {
                if (c2 == '=' && p + 2 < n) { kind = TOKEN_SHR_ASSIGN; len = 3; }
                else kind = TOKEN_SHR;
            }
            break;
        case '&':
            if (c1 == '&') kind = TOKEN_AND;
            else if (c1 == '=') kind = TOKEN_AMP_ASSIGN;
            break;
        case '|':
            if (c1 == '|') kind = TOKEN_OR;
            else if (c1 == '=') kind = TOKEN_PIPE_ASSIGN;
            break;
        case '?':
            if (c1 == '?') {
                if (c2 == '=' && p + 2 < n) { kind = TOKEN_COALESCE_ASSIGN; len = 3; }
                else kind = TOKEN_COALESCE;
            }
            break;
        case '+':
            if (c1 == '+') kind = TOKEN_INCREMENT;
            else if (c1 == '=') kind = TOKEN_PLUS_ASSIGN;
            break;
        case '-':
            if (c1 == '-') kind = TOKEN_DECREMENT;
            else if (c1 == '=') kind = TOKEN_MINUS_ASSIGN;
            break;
        case '%': if (c1 == '=') kind = TOKEN_PERCENT_ASSIGN; break;
        case '*': if (c1 == '=') kind = TOKEN_STAR_ASSIGN; break;
        case '/': if (c1 == '=') kind = TOKEN_SLASH_ASSIGN; break;
        case '^':
            if (c1 == '^') {
                if (c2 == '=' && p + 2 < n) { kind = TOKEN_POWER_ASSIGN; len = 3; }
                else kind = TOKEN_POWER;
            } else if (c1 == '=') {
                kind = TOKEN_CARET_ASSIGN;
            }
            break;
        case 0xE2:
            if (c1 == 0x89 && c2 == 0x88 && p + 2 < n) { kind = TOKEN_APPROX; len = 3; }
            break;
        default: break;
        }
    }
    if (kind == TOKEN_UNRECOGNISED) {
        len = 1;
        switch (c) {
        case '!': kind = TOKEN_BANG; break;
        case '%': kind = TOKEN_PERCENT; break;
        case '&': kind = TOKEN_AMP; break;
        case '(': kind = TOKEN_LPAREN; break;
        case ')': kind = TOKEN_RPAREN; break;
        case '*': kind = TOKEN_STAR; break;
        case '+': kind = TOKEN_PLUS; break;
        case ',': kind = TOKEN_COMMA; break;
        case '-': kind = TOKEN_MINUS; break;
        case '.': kind = TOKEN_DOT; break;
        case '/': kind = TOKEN_SLASH; break;
        case ':': kind = TOKEN_COLON; break;
        case ';': kind = TOKEN_SEMICOLON; break;
        case '<': kind = TOKEN_LT; break;
        case '=': kind = TOKEN_ASSIGN; break;
        case '>': kind = TOKEN_GT; break;
        case '?': kind = TOKEN_QUESTION; break;
        case '[': kind = TOKEN_LBRACKET; break;
        case ']': kind = TOKEN_RBRACKET; break;
        case '^': kind = TOKEN_CARET; break;
        case '{': kind = TOKEN_LBRACE; break;
        case '|': kind = TOKEN_PIPE; break;
        case '}': kind = TOKEN_RBRACE; break;
        case '~': kind = TOKEN_TILDE; break;
        default: break;
        }
    }
    if (kind != TOKEN_UNRECOGNISED) {
        lx->position += len;
        lx->column += len;
        return finish(out, lx, kind, nullptr);
    }
    // A character that fits no rule: the whole UTF-8 character when it decodes, else the byte.
    u32 cp = 0;
    u64 width = 1;
    if (!utf8_decode(s + p, i32(n - p), &cp, &width)) width = 1;
    lx->position += u32(width);
    lx->column += u32(width);
    finish(out, lx, TOKEN_UNRECOGNISED, copy_text(lx->source + p, size_t(width)));
}

const char* TokenKindName(u32 kind) {
    static const char* const NAMES[TOKEN_KIND_COUNT] = {
        "identifier", "keyword", "int", "float", "char", "==", "!=", "<", ">", "<=", ">=",
        "=", "\xE2\x89\x88", "+", "-", "*", "/", "%", "^^", "^", "|", "&", "&&", "||", "!",
        "~", "??", "++", "--", "<<", ">>", "+=", "-=", "*=", "/=", "%=", "^^=", "<<=", ">>=",
        "^=", "&=", "|=", "(", ")", "{", "}", "[", "]", ",", ".", ";", ":", "string", "?",
        "=>", "unrecognised", "?\?=", "in", "is", "eof",
    };
    return kind < TOKEN_KIND_COUNT ? NAMES[kind] : "?";
}

const char* KeywordText(u32 keyword) {
    static const char* const WORDS[45] = {
        "fn", "let", "for", "nil", "while", "if", "else", "return", "switch", "case",
        "default", "iter", "from", "to", "foreach", nullptr, "try", nullptr, nullptr, "as",
        "catch", "break", "continue", "true", "false", "const", "export", "import", "class",
        "this", "throw", "yield", "async", "await", "new", "enum", "breakpoint", "static",
        "guard", "inline", "super", "finally", "library", "global", "do",
    };
    return keyword < 45 ? WORDS[keyword] : nullptr;
}

}  // namespace tarvik
