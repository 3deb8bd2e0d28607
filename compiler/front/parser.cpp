// Parser state, token routines, error reporting and recovery, and the two entry points.
#include <cstdio>
#include <cstring>

#include "compiler/diagnostics.h"
#include "compiler/front/parser_internal.h"
#include "runtime/errors/diag.h"

namespace tarvik {

namespace {

bool is_recovery_keyword(u32 keyword) {
    switch (keyword) {
    case KW_FN: case KW_LET: case KW_FOR: case KW_WHILE: case KW_IF: case KW_RETURN:
    case KW_SWITCH: case KW_ITER: case KW_FOREACH: case KW_TRY: case KW_BREAK:
    case KW_CONTINUE: case KW_CONST: case KW_EXPORT: case KW_IMPORT: case KW_CLASS:
    case KW_THROW: case KW_YIELD: case KW_ENUM: case KW_GLOBAL:
        return true;
    default:
        return false;
    }
}

void copy_token(Token* to, const Token& from) {
    *to = from;
    to->text = AstStrdup(from.text);
}

// A tree deeper than MAX_AST_TREE_DEPTH would let the recursive passes after the parser run
// out of C++ stack; only long binary-operator chains can build one.
void check_tree_depth(ParserState* p, const AstNode* root) {
    const AstNode* deepest = nullptr;
    u32 depth = MeasureAstDepth(root, &deepest);
    if (depth <= MAX_AST_TREE_DEPTH) return;
    char message[160];
    snprintf(message, sizeof message,
             "Expression too deeply nested (tree depth %u exceeds the limit of %u); split long "
             "operator chains into smaller expressions.",
             depth, MAX_AST_TREE_DEPTH);
    ReportParseErrorAt(p, deepest ? deepest->line : p->current.line,
                       deepest ? deepest->column : p->current.column, message);
}

}  // namespace

void NodeList::push(AstNode* node) { GrowPush(items, count, capacity, node); }

void NestingError(u32 printed_depth) {
    flush_stdout();
    fprintf(stderr, "Error: Too much nesting (depth=%d, limit=%d)\n", int(printed_depth),
            int(MAX_PARSE_DEPTH));
    abort_compile();
}

AstNode* NodeAt(u32 kind, const Token& token) {
    AstNode* n = NewAstNode(kind);
    SetPosition(n, token);
    return n;
}

char* CopyPreviousText(const ParserState* p) {
    return AstStrdup(p->previous.text ? p->previous.text : "");
}

char* ExpectName(ParserState* p, const char* message) {
    ExpectToken(p, TOKEN_IDENTIFIER, message);
    return CopyPreviousText(p);
}

bool ExpectKeywordTwoStep(ParserState* p, u32 keyword, const char* first, const char* second) {
    if (Check(p, TOKEN_KEYWORD))
        ParserAdvance(p);
    else
        ReportParseError(p, first);
    if (!PreviousIsKeyword(p, keyword)) {
        ReportParseError(p, second);
        return false;
    }
    return true;
}

void InitParser(ParserState* p, const char* text, u32 length, const char* file_name) {
    memset(p, 0, sizeof *p);
    InitLexer(&p->lexer, text, length);
    p->file_name = file_name;
    p->had_error = 0;
    LexNextToken(&p->current, &p->lexer);
    copy_token(&p->previous, p->current);
}

void FreeParser(ParserState* p) {
    FreeToken(&p->previous);
    FreeToken(&p->current);
}

void ParserAdvance(ParserState* p) {
    Token next;
    LexNextToken(&next, &p->lexer);
    FreeToken(&p->previous);
    p->previous = p->current;
    p->current = next;
}

void ReportParseErrorAt(ParserState* p, u32 line, u32 column, const char* message) {
    EmitSyntaxError(p->file_name, line, column, message);
    p->had_error = 1;
}

void ReportParseError(ParserState* p, const char* message) {
    ReportParseErrorAt(p, p->current.line, p->current.column, message);
}

bool ExpectToken(ParserState* p, u32 kind, const char* message) {
    if (Check(p, kind)) {
        ParserAdvance(p);
        return true;
    }
    ReportParseError(p, message);
    return false;
}

void ExpectSemicolon(ParserState* p, const char* message) {
    if (!Check(p, TOKEN_SEMICOLON)) {
        ReportParseError(p, message);
        return;
    }
    while (Check(p, TOKEN_SEMICOLON)) ParserAdvance(p);
}

i32 MatchComma(ParserState* p) {
    if (!Check(p, TOKEN_COMMA)) return 0;
    ParserAdvance(p);
    return 1;
}

void AstPushChild(AstNode* block, AstNode* statement) {
    u32 n = block->block.count;
    block->block.statements =
        static_cast<AstNode**>(AstRealloc(block->block.statements, sizeof(AstNode*) * (n + 1)));
    block->block.statements[n] = statement;
    block->block.count = n + 1;
}

void SkipToStatementBoundary(ParserState* p) {
    if (Check(p, TOKEN_EOF)) return;
    do {
        ParserAdvance(p);
    } while (!(Check(p, TOKEN_EOF) || Check(p, TOKEN_RBRACE) ||
               p->previous.kind == TOKEN_SEMICOLON ||
               (Check(p, TOKEN_KEYWORD) && is_recovery_keyword(p->current.keyword))));
}

AstNode* ParseModule(ParserState* p) {
    NodeList decls;
    u32 ok = 1;
    while (!Check(p, TOKEN_EOF)) {
        if (ParseDeclaration(p, &decls.items, &decls.count, &decls.capacity, &ok)) {
            if (!ok) break;
            continue;
        }
        if (Check(p, TOKEN_SEMICOLON)) {
            ParserAdvance(p);
            continue;
        }
        print_error(
            "Line %d: Unexpected top-level statement - only fn, class, enum, const, global, "
            "import and export are allowed at top level.\n",
            int(p->current.line));
        p->had_error = 1;
        SkipToStatementBoundary(p);
    }
    if (decls.count == 0) {
        ReportParseError(p, "Code contains no valid statements\n");
        AstFree(decls.items);
        return nullptr;
    }
    AstNode* root = NewAstNode(AST_BLOCK);
    root->block.statements = decls.items;
    root->block.count = decls.count;
    check_tree_depth(p, root);
    return root;
}

AstNode* ParseScript(ParserState* p) {
    NodeList decls;
    NodeList stmts;
    bool accepting_declarations = true;
    u32 ok = 1;
    while (!Check(p, TOKEN_EOF)) {
        if (accepting_declarations) {
            if (ParseDeclaration(p, &decls.items, &decls.count, &decls.capacity, &ok)) {
                if (!ok) break;
                continue;
            }
            accepting_declarations = false;
        }
        AstNode* s = ParseStatement(p, 1);
        if (s)
            stmts.push(s);
        else
            SkipToStatementBoundary(p);
    }
    AstNode* root = NewAstNode(AST_BLOCK);
    if (stmts.count > 0) {
        AstNode* literal = NewAstNode(AST_LITERAL);
        literal->literal.text = AstStrdup("0");
        literal->literal.type = LIT_INT;
        AstNode* ret = NewAstNode(AST_RETURN);
        ret->return_stmt.value = literal;
        stmts.push(ret);
        AstNode* body = NewAstNode(AST_BLOCK);
        body->block.statements = stmts.items;
        body->block.count = stmts.count;
        AstNode* main_fn = NewAstNode(AST_FUNCTION);
        main_fn->function.name = AstStrdup("Main");
        main_fn->function.body = body;
        main_fn->function.return_type = 0xFFFFFFFFu;
        decls.push(main_fn);
    }
    root->block.statements = decls.items;
    root->block.count = decls.count;
    check_tree_depth(p, root);
    return root;
}

}  // namespace tarvik
