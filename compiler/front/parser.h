// The parser: a hand-written recursive-descent parser over the lexer's tokens, looking at the
// current token and the one consumed before it. Syntax errors are reported and parsing goes
// on; only the nesting limit, the node limit and fatal lexical errors end a parse early.
#pragma once

#include "compiler/front/ast.h"
#include "compiler/front/lexer.h"

namespace tarvik {

// Grammar routines take a nesting depth; a routine entered past this limit stops the
// compilation with "Too much nesting".
constexpr u32 MAX_PARSE_DEPTH = 256;

struct ParserState {
    LexerState lexer;
    Token current;   // being looked at, not yet consumed
    Token previous;  // consumed last
    u32 had_error;   // set by every report, never cleared
    const char* file_name;  // borrowed; printed as "unknown" when null
};

// Sets up a parser over text of `length` bytes: the lexer past a byte-order mark, the first
// token lexed into `current` and copied into `previous`, no error. May abort the compilation
// (a fatal lexical error in the first token).
void InitParser(ParserState* parser, const char* text, u32 length, const char* file_name);

// Entry points. The root block of a module (null when it holds no declaration), or of a
// script (never null; its statements are gathered into an implicit function Main).
AstNode* ParseModule(ParserState* parser);
AstNode* ParseScript(ParserState* parser);
// Frees the texts of `previous` and `current`.
void FreeParser(ParserState* parser);

// Token routines.
void ParserAdvance(ParserState* parser);
void ReportParseError(ParserState* parser, const char* message);
// Report in the parser's format at an explicit position.
void ReportParseErrorAt(ParserState* parser, u32 line, u32 column, const char* message);
bool ExpectToken(ParserState* parser, u32 kind, const char* message);
void ExpectSemicolon(ParserState* parser, const char* message);
i32 MatchComma(ParserState* parser);
// Appends one statement to an AST_BLOCK, growing its array to exactly count + 1.
void AstPushChild(AstNode* block, AstNode* statement);
// Skips to a statement boundary after an error.
void SkipToStatementBoundary(ParserState* parser);

// Declarations.
i32 ParseDeclaration(ParserState* parser, AstNode*** list, u32* count, u32* capacity, u32* ok);
AstNode* ParseFunction(ParserState* parser, u32 depth);
AstNode* ParseConst(ParserState* parser, u32 depth);
AstNode* ParseEnum(ParserState* parser, u32 depth);
AstNode* ParseExport(ParserState* parser, u32 depth);

// Statements.
AstNode* ParseStatement(ParserState* parser, u32 depth);
AstNode* ParseBlock(ParserState* parser, u32 depth);
AstNode* ParseVarDecl(ParserState* parser, u32 depth);
AstNode* ParseIf(ParserState* parser, u32 depth);
AstNode* ParseForInit(ParserState* parser, u32 depth);

// Expressions.
AstNode* ParseExpression(ParserState* parser, u32 depth);
AstNode* ParseAssignment(ParserState* parser, u32 depth);
AstNode* ParseBinary(ParserState* parser, i32 min_precedence, u32 depth);
AstNode* ParseUnary(ParserState* parser, u32 depth);
AstNode* ParseCallChain(ParserState* parser, AstNode* node, u32 depth);
AstNode* ParsePrimary(ParserState* parser, u32 depth);
AstNode* ParseArrowBody(ParserState* parser, u32 depth);
// Binding strength of a binary operator token, 0 for any other token.
i32 BinaryPrecedence(u32 kind);

// Type annotations.
u32 TypeMaskFromName(const char* name);
u32 PrimitiveTypeCode(const char* name);
u32 ParseTypeAnnotation(ParserState* parser, char** class_name_out);
// One annotation followed by `| annotation` alternatives; only the first may record a class.
u32 ParseTypeUnion(ParserState* parser, char** class_name_out);

}  // namespace tarvik
