// Helpers shared by the parser's source files.
#pragma once

#include "compiler/front/parser.h"

namespace tarvik {

// A list built while parsing: capacity 4, doubling; handed to the node as it stands.
struct NodeList {
    AstNode** items = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    void Push(AstNode* node);
};

// Same growth rule for the parallel arrays of names and masks.
template <class T>
void GrowPush(T*& items, u32& count, u32& capacity, T value) {
    if (count == capacity) {
        capacity = capacity ? capacity * 2 : 4;
        items = static_cast<T*>(AstRealloc(items, sizeof(T) * capacity));
    }
    items[count++] = value;
}

// Prints the nesting message (even when diagnostics are quiet) and aborts the compilation.
[[noreturn]] void NestingError(u32 printed_depth);
// Entry check: fails when depth >= 257, printing `printed`.
inline void CheckDepth(u32 depth, u32 printed) {
    if (depth > MAX_PARSE_DEPTH) NestingError(printed);
}
// Check made before calling a routine at `callee_depth`.
inline void CheckCallDepth(u32 callee_depth, u32 printed) {
    if (callee_depth > MAX_PARSE_DEPTH) NestingError(printed);
}

inline bool Check(const ParserState* p, u32 kind) { return p->current.kind == kind; }
inline bool CheckKeyword(const ParserState* p, u32 keyword) {
    return p->current.kind == TOKEN_KEYWORD && p->current.keyword == keyword;
}
inline bool PreviousIsKeyword(const ParserState* p, u32 keyword) {
    return p->previous.kind == TOKEN_KEYWORD && p->previous.keyword == keyword;
}

// A copy of the previous token's text, or the empty text when it has none.
char* CopyPreviousText(const ParserState* p);
// An identifier is expected, else `message`; gives a copy of the name (or of the previous
// token's text after the error).
char* ExpectName(ParserState* p, const char* message);
// The two-step keyword expectation. Returns false when the second message was reported.
bool ExpectKeywordTwoStep(ParserState* p, u32 keyword, const char* first, const char* second);

// A node of `kind` at the position of a token.
AstNode* NodeAt(u32 kind, const Token& token);
inline void SetPosition(AstNode* node, const Token& token) {
    node->line = token.line;
    node->column = token.column;
}
inline void SetEnd(AstNode* node, const Token& token) {
    node->end_line = token.end_line;
    node->end_column = token.end_column;
}

// A block or, failing a `{`, one statement (bodies of loops and branches).
AstNode* ParseBody(ParserState* p, u32 depth);

// The rest of a function after its name or `fn` (`lparen_message` when no `(` follows): the
// parameter list, the optional return type and the body, a block or `=> expression`, into
// node's function fields. With class_names a parameter annotated with a class keeps the class's
// name (named functions and methods); function literals keep the mask alone. Gives whether the
// body was an arrow body.
bool ParseFunctionRest(ParserState* p, AstNode* node, u32 depth, bool class_names, const char* lparen_message);

}  // namespace tarvik
