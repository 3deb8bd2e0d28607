// The lexer: source bytes to tokens, one token per call, on demand of the parser.
#pragma once

#include <string>
#include "runtime/values/value.h"

namespace tarvik {

enum TokenKind : u32 {
    TOKEN_IDENTIFIER = 0,
    TOKEN_KEYWORD = 1,
    TOKEN_INT = 2,
    TOKEN_FLOAT = 3,
    TOKEN_CHAR = 4,
    TOKEN_EQ = 5,
    TOKEN_NE = 6,
    TOKEN_LT = 7,
    TOKEN_GT = 8,
    TOKEN_LE = 9,
    TOKEN_GE = 10,
    TOKEN_ASSIGN = 11,
    TOKEN_APPROX = 12,
    TOKEN_PLUS = 13,
    TOKEN_MINUS = 14,
    TOKEN_STAR = 15,
    TOKEN_SLASH = 16,
    TOKEN_PERCENT = 17,
    TOKEN_POWER = 18,
    TOKEN_CARET = 19,
    TOKEN_PIPE = 20,
    TOKEN_AMP = 21,
    TOKEN_AND = 22,
    TOKEN_OR = 23,
    TOKEN_BANG = 24,
    TOKEN_TILDE = 25,
    TOKEN_COALESCE = 26,
    TOKEN_INCREMENT = 27,
    TOKEN_DECREMENT = 28,
    TOKEN_SHL = 29,
    TOKEN_SHR = 30,
    TOKEN_PLUS_ASSIGN = 31,
    TOKEN_MINUS_ASSIGN = 32,
    TOKEN_STAR_ASSIGN = 33,
    TOKEN_SLASH_ASSIGN = 34,
    TOKEN_PERCENT_ASSIGN = 35,
    TOKEN_POWER_ASSIGN = 36,
    TOKEN_SHL_ASSIGN = 37,
    TOKEN_SHR_ASSIGN = 38,
    TOKEN_CARET_ASSIGN = 39,
    TOKEN_AMP_ASSIGN = 40,
    TOKEN_PIPE_ASSIGN = 41,
    TOKEN_LPAREN = 42,
    TOKEN_RPAREN = 43,
    TOKEN_LBRACE = 44,
    TOKEN_RBRACE = 45,
    TOKEN_LBRACKET = 46,
    TOKEN_RBRACKET = 47,
    TOKEN_COMMA = 48,
    TOKEN_DOT = 49,
    TOKEN_SEMICOLON = 50,
    TOKEN_COLON = 51,
    TOKEN_STRING = 52,
    TOKEN_QUESTION = 53,
    TOKEN_ARROW = 54,
    TOKEN_UNRECOGNISED = 55,
    TOKEN_COALESCE_ASSIGN = 56,
    TOKEN_IN = 57,
    TOKEN_IS = 58,
    TOKEN_EOF = 59,
    TOKEN_KIND_COUNT = 60,
};

enum KeywordId : u32 {
    KW_FN = 0,
    KW_LET = 1,  // `let` and `var`
    KW_FOR = 2,
    KW_NIL = 3,
    KW_WHILE = 4,
    KW_IF = 5,
    KW_ELSE = 6,
    KW_RETURN = 7,
    KW_SWITCH = 8,
    KW_CASE = 9,
    KW_DEFAULT = 10,
    KW_ITER = 11,
    KW_FROM = 12,
    KW_TO = 13,
    KW_FOREACH = 14,
    KW_NONE = 15,  // not a keyword
    KW_TRY = 16,
    KW_AS = 19,
    KW_CATCH = 20,
    KW_BREAK = 21,
    KW_CONTINUE = 22,
    KW_TRUE = 23,
    KW_FALSE = 24,
    KW_CONST = 25,
    KW_EXPORT = 26,
    KW_IMPORT = 27,
    KW_CLASS = 28,
    KW_THIS = 29,
    KW_THROW = 30,
    KW_YIELD = 31,
    KW_ASYNC = 32,
    KW_AWAIT = 33,
    KW_NEW = 34,
    KW_ENUM = 35,
    KW_BREAKPOINT = 36,
    KW_STATIC = 37,
    KW_GUARD = 38,
    KW_INLINE = 39,
    KW_SUPER = 40,
    KW_FINALLY = 41,
    KW_LIBRARY = 42,
    KW_GLOBAL = 43,
    KW_DO = 44,
};

constexpr u32 MAX_TOKEN_BYTES = 1024;
constexpr u32 MAX_STRING_LITERAL_BYTES = 65536;

struct LexerState {
    const char* source;  // not owned
    u32 position;        // index of the next byte to read
    u32 length;
    u32 line;    // 1-based
    u32 column;  // 1-based, in bytes
};

struct Token {
    u32 kind;     // TokenKind
    u32 keyword;  // KeywordId; KW_NONE on every token that is not a keyword
    char* text;   // owned (AstAlloc), or null for keywords, operators, punctuation and EOF
    u32 line;
    u32 column;
    u32 end_line;    // the lexer's line and column just after the token
    u32 end_column;
};

// Starts a lexer on text of `length` bytes at line 1, column 1, past a byte-order mark.
void InitLexer(LexerState* lexer, const char* text, u32 length);

// Fills `out` with the next token. After the end every call yields TOKEN_EOF again. A fatal
// lexical error prints its line on stderr and calls abort_compile.
void LexNextToken(Token* out, LexerState* lexer);

// Frees the token's text and clears it.
void FreeToken(Token* token);

// The KeywordId of an identifier's bytes, KW_NONE for a null text, a length outside 2..10 or
// a word that is no keyword.
u32 LookupKeyword(const char* text, i32 length);

// Lexes a character literal whose opening quote is at the lexer's position. Returns the
// owned UTF-8 text of the character (empty for '\0'), or null when the literal is invalid.
// The lexer has advanced in both cases.
char* LexEscape(LexerState* lexer);

// Parses a braced code point ("{1F600}") at bytes[index]; returns the bytes taken (digits + 2)
// and the value, or 0 when there is no valid braced form (1 to 6 hex digits, at most 10FFFF,
// closing brace inside the range).
i32 LexUnicodeEscape(const u8* bytes, i32 length, i32 index, u32* code_point);

// Appends the code point as UTF-8; a surrogate or a value of 0x110000 or more appends U+FFFD.
void AppendUtf8(std::string* out, u32 code_point);

// Text of a token kind as written ("==", "identifier", ...), for messages and dumps.
const char* TokenKindName(u32 kind);
// Text of a keyword id ("fn"), or null for an unassigned id.
const char* KeywordText(u32 keyword);

}  // namespace tarvik
