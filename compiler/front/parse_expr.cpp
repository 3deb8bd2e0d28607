// Expressions: assignment and the conditional, binary operators by precedence climbing,
// prefix operators with new and guard, postfix chains and primary expressions.
#include <cstring>

#include "compiler/front/parser_internal.h"

namespace tarvik {

namespace {

// Binding strength by TokenKind - 5, for TOKEN_EQ (5) up to TOKEN_IS (58); 0 = no operator.
constexpr i32 PRECEDENCE_TABLE[54] = {
    5, 5,           // == !=
    6, 6, 6, 6,     // < > <= >=
    0,              // =
    5,              // approx
    7, 7,           // + -
    8, 8, 8, 8, 8,  // * / % ^^ ^
    8, 8,           // | &
    4, 3,           // && ||
    0, 0,           // ! ~
    2,              // ??
    0, 0,           // ++ --
    8, 8,           // << >>
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // compound assignments
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // ( ) { } [ ] , . ; : string
    0, 0, 0, 0,     // ? => unrecognised ??=
    5, 5,           // in is
};
static_assert(TOKEN_IS - TOKEN_EQ + 1 == 54);

bool IsAssignmentOperator(u32 kind) {
    return kind == TOKEN_ASSIGN || (kind >= TOKEN_PLUS_ASSIGN && kind <= TOKEN_PIPE_ASSIGN) ||
           kind == TOKEN_COALESCE_ASSIGN;
}

AstNode* StringKey(const Token& name_token, char* name) {
    AstNode* key = NodeAt(AST_LITERAL, name_token);
    key->literal.text = name;
    key->literal.type = LIT_STRING;
    return key;
}

AstNode* LiteralFrom(const Token& token, const char* text, u32 type) {
    AstNode* node = NodeAt(AST_LITERAL, token);
    node->literal.text = AstStrdup(text ? text : "");
    node->literal.type = type;
    return node;
}

AstNode* ParseNew(ParserState* p, u32 depth) {
    ParserAdvance(p);  // new
    AstNode* cls = ParsePrimary(p, depth + 2);
    while (Check(p, TOKEN_DOT)) {
        ParserAdvance(p);
        char* name = ExpectName(p, "Expected class name after '.' in 'new'.");
        AstNode* prop = NodeAt(AST_PROPERTY, p->previous);
        prop->property.object = cls;
        prop->property.key = StringKey(p->previous, name);
        cls = prop;
    }
    ExpectToken(p, TOKEN_LPAREN, "Expect '(' after class name.");
    AstNode* node = NodeAt(AST_NEW, p->previous);
    auto& n = node->new_expr;
    n.class_expr = cls;
    if (!Check(p, TOKEN_RPAREN)) {
        u32 capacity = 0;
        do {
            CheckCallDepth(depth + 3, depth + 2);
            AstNode* arg = ParseAssignment(p, depth + 3);
            if (!arg) break;
            GrowPush(n.args, n.arg_count, capacity, arg);
        } while (MatchComma(p));
    }
    ExpectToken(p, TOKEN_RPAREN, "Expect ')' after arguments.");
    return ParseCallChain(p, node, depth + 1);
}

// A function literal, `fn (parameters) body`: its parameters keep no class names.
AstNode* ParseFunctionLiteral(ParserState* p, u32 depth) {
    ParserAdvance(p);  // fn
    AstNode* node = NodeAt(AST_FUNCTION, p->previous);
    ParseFunctionRest(p, node, depth, false, "Expected '(' after 'fn'.");
    return node;
}

// `(` begins a cast when the two tokens after it are a cast type name (or `class`) and `)`.
bool PeekCast(ParserState* p, u32* mask) {
    LexerState copy = p->lexer;
    OwnedToken first, second;
    LexNextToken(&first.token, &copy);
    LexNextToken(&second.token, &copy);
    u32 m = 0;
    if (first.token.kind == TOKEN_IDENTIFIER)
        m = PrimitiveTypeCode(first.token.text);
    else if (first.token.kind == TOKEN_KEYWORD && first.token.keyword == KW_CLASS)
        m = TYPE_CLASS;
    *mask = m;
    return m != 0 && second.token.kind == TOKEN_RPAREN;
}

AstNode* ParseParen(ParserState* p, u32 depth) {
    u32 mask = 0;
    if (PeekCast(p, &mask)) {
        ParserAdvance(p);  // (
        AstNode* node = NodeAt(AST_CAST, p->previous);
        ParserAdvance(p);  // the type
        ParserAdvance(p);  // )
        node->cast.target_type = mask;
        node->cast.operand = ParseUnary(p, depth + 1);
        return node;
    }
    ParserAdvance(p);  // (
    AstNode* inner = ParseAssignment(p, depth + 2);
    ExpectToken(p, TOKEN_RPAREN, "Expected ')' after expression.");
    return inner;
}

AstNode* ParseArray(ParserState* p, u32 depth) {
    ParserAdvance(p);  // [
    AstNode* node = NewAstNode(AST_ARRAY);
    auto& a = node->array;
    if (Check(p, TOKEN_RBRACKET)) {
        ParserAdvance(p);
    } else {
        u32 capacity = 0;
        for (;;) {
            AstNode* e = ParseAssignment(p, depth + 2);
            if (!e) break;
            GrowPush(a.elements, a.count, capacity, e);
            if (!MatchComma(p) || Check(p, TOKEN_RBRACKET)) break;
        }
        ExpectToken(p, TOKEN_RBRACKET, "Expected ']' after array literal.");
    }
    SetPosition(node, p->previous);
    return node;
}

AstNode* ParseObject(ParserState* p, u32 depth) {
    ParserAdvance(p);  // {
    AstNode* node = NewAstNode(AST_OBJECT);
    auto& o = node->object;
    if (Check(p, TOKEN_RBRACE)) {
        ParserAdvance(p);
    } else {
        u32 capacity = 0;
        for (;;) {
            char* key;
            if (Check(p, TOKEN_IDENTIFIER) || Check(p, TOKEN_STRING)) {
                ParserAdvance(p);
                key = CopyPreviousText(p);
            } else {
                ReportParseError(p, "Expected identifier or string as object key.");
                key = CopyPreviousText(p);
            }
            ExpectToken(p, TOKEN_COLON, "Expected ':' after key in object literal.");
            GrowPush(o.entries, o.count, capacity, ObjectEntry{key, nullptr});
            o.entries[o.count - 1].value = ParseAssignment(p, depth + 2);
            if (!MatchComma(p) || Check(p, TOKEN_RBRACE)) break;
        }
        ExpectToken(p, TOKEN_RBRACE, "Expected '}' after object literal.");
    }
    SetPosition(node, p->previous);
    return node;
}

}  // namespace

i32 BinaryPrecedence(u32 kind) {
    if (kind < TOKEN_EQ || kind > TOKEN_IS) return 0;
    return PRECEDENCE_TABLE[kind - TOKEN_EQ];
}

AstNode* ParseExpression(ParserState* p, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    return ParseAssignment(p, depth + 1);
}

AstNode* ParseAssignment(ParserState* p, u32 depth) {
    CheckDepth(depth, depth);
    AstNode* left = ParseBinary(p, 2, depth + 1);
    if (IsAssignmentOperator(p->current.kind)) {
        AstNode* node = NodeAt(AST_ASSIGN, p->current);
        node->assign.op = p->current.kind;
        node->assign.target = left;
        ParserAdvance(p);
        node->assign.value = ParseAssignment(p, depth + 1);
        return node;
    }
    if (Check(p, TOKEN_QUESTION)) {
        ParserAdvance(p);
        AstNode* node = NewAstNode(AST_CONDITIONAL);
        auto& c = node->conditional;
        c.condition = left;
        c.then_expr = ParseAssignment(p, depth + 2);
        ExpectToken(p, TOKEN_COLON, "Expected ':' after true branch of ternary expression.");
        c.else_expr = ParseAssignment(p, depth + 2);
        SetPosition(node, p->previous);
        return node;
    }
    return left;
}

AstNode* ParseBinary(ParserState* p, i32 min_precedence, u32 depth) {
    CheckDepth(depth, depth);
    AstNode* left = ParseUnary(p, depth + 1);
    // Left-associative chains grow here, in a loop: a long chain costs no C++ stack.
    for (;;) {
        i32 precedence = BinaryPrecedence(p->current.kind);
        if (precedence == 0 || precedence < min_precedence) break;
        AstNode* node = NodeAt(AST_BINARY, p->current);
        node->binary.op = p->current.kind;
        node->binary.left = left;
        ParserAdvance(p);
        node->binary.right = ParseBinary(p, precedence + 1, depth + 1);
        left = node;
    }
    return left;
}

AstNode* ParseUnary(ParserState* p, u32 depth) {
    CheckDepth(depth, depth);
    switch (p->current.kind) {
    case TOKEN_MINUS:
    case TOKEN_BANG:
    case TOKEN_TILDE: {
        u32 op = p->current.kind;
        ParserAdvance(p);
        AstNode* node = NewAstNode(AST_UNARY);
        node->unary.op = op;
        node->unary.operand = ParseUnary(p, depth + 1);
        SetPosition(node, p->previous);
        return node;
    }
    case TOKEN_PLUS:
        ParserAdvance(p);
        return ParseUnary(p, depth + 1);
    case TOKEN_KEYWORD:
        if (p->current.keyword == KW_NEW) return ParseNew(p, depth);
        if (p->current.keyword == KW_GUARD) {
            ParserAdvance(p);
            AstNode* node = NodeAt(AST_GUARD, p->previous);
            node->guard.expression = ParseAssignment(p, depth + 3);
            SetEnd(node, p->previous);
            return node;
        }
        break;
    default: break;
    }
    AstNode* primary = ParsePrimary(p, depth + 2);
    return ParseCallChain(p, primary, depth + 2);
}

AstNode* ParseCallChain(ParserState* p, AstNode* node, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    for (;;) {
        u32 kind = p->current.kind;
        if (kind != TOKEN_INCREMENT && kind != TOKEN_DECREMENT && kind != TOKEN_LPAREN &&
            kind != TOKEN_LBRACKET && kind != TOKEN_DOT)
            return node;
        depth++;
        CheckDepth(depth, MAX_PARSE_DEPTH + 1);
        ParserAdvance(p);
        switch (kind) {
        case TOKEN_INCREMENT:
        case TOKEN_DECREMENT: {
            AstNode* u = NodeAt(AST_UNARY, p->previous);
            u->unary.op = kind;
            u->unary.operand = node;
            node = u;
            break;
        }
        case TOKEN_LPAREN: {
            AstNode* call = NewAstNode(AST_CALL);
            auto& c = call->call;
            c.callee = node;
            if (!Check(p, TOKEN_RPAREN)) {
                u32 capacity = 0;
                do {
                    CheckCallDepth(depth + 3, depth + 2);
                    AstNode* arg = ParseAssignment(p, depth + 3);
                    GrowPush(c.args, c.arg_count, capacity, arg);
                } while (MatchComma(p));
            }
            ExpectToken(p, TOKEN_RPAREN, "Expected ')' after function arguments.");
            SetPosition(call, p->previous);
            node = call;
            break;
        }
        case TOKEN_LBRACKET: {
            AstNode* index = NewAstNode(AST_INDEX);
            index->index.object = node;
            CheckCallDepth(depth + 3, depth + 2);
            index->index.index = ParseAssignment(p, depth + 3);
            ExpectToken(p, TOKEN_RBRACKET, "Expected ']' after array index.");
            SetPosition(index, p->previous);
            node = index;
            break;
        }
        default: {  // .
            char* name;
            if (Check(p, TOKEN_IDENTIFIER)) {
                ParserAdvance(p);
                name = CopyPreviousText(p);
            } else {
                ReportParseError(p, "Expected property name after '.'");
                name = AstStrdup("");
            }
            AstNode* prop = NodeAt(AST_PROPERTY, p->previous);
            prop->property.object = node;
            prop->property.key = StringKey(p->previous, name);
            node = prop;
            break;
        }
        }
    }
}

AstNode* ParsePrimary(ParserState* p, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    const Token& t = p->current;
    switch (t.kind) {
    case TOKEN_INT:
    case TOKEN_FLOAT:
    case TOKEN_CHAR:
    case TOKEN_STRING: {
        u32 type = t.kind == TOKEN_INT     ? LIT_INT
                   : t.kind == TOKEN_FLOAT ? LIT_FLOAT
                   : t.kind == TOKEN_CHAR  ? LIT_CHAR
                                           : LIT_STRING;
        AstNode* node = LiteralFrom(t, t.text, type);
        ParserAdvance(p);
        return node;
    }
    case TOKEN_IDENTIFIER: {
        AstNode* node = NodeAt(AST_IDENTIFIER, t);
        node->identifier.name = AstStrdup(t.text);
        ParserAdvance(p);
        return node;
    }
    case TOKEN_LPAREN: return ParseParen(p, depth);
    case TOKEN_LBRACKET: return ParseArray(p, depth);
    case TOKEN_LBRACE: return ParseObject(p, depth);
    case TOKEN_KEYWORD: break;
    default:
        ReportParseError(p, "Unexpected token in expression.");
        return nullptr;
    }
    switch (t.keyword) {
    case KW_TRUE:
    case KW_FALSE: {
        AstNode* node = LiteralFrom(t, t.keyword == KW_TRUE ? "true" : "false", LIT_BOOL);
        ParserAdvance(p);
        return node;
    }
    case KW_NIL: {
        AstNode* node = LiteralFrom(t, "nil", LIT_NIL);
        ParserAdvance(p);
        return node;
    }
    case KW_THIS:
    case KW_SUPER: {
        AstNode* node = NodeAt(AST_IDENTIFIER, t);
        node->identifier.name = AstStrdup(t.keyword == KW_THIS ? "this" : "super");
        ParserAdvance(p);
        return node;
    }
    case KW_AWAIT: {
        AstNode* node = NodeAt(AST_AWAIT, t);
        ParserAdvance(p);
        node->await_expr.operand = ParseAssignment(p, depth + 2);
        return node;
    }
    case KW_FN: return ParseFunctionLiteral(p, depth);
    default: break;
    }
    // Any other keyword is dropped; what follows must begin a primary of its own.
    ParserAdvance(p);
    switch (p->current.kind) {
    case TOKEN_LBRACE: return ParseObject(p, depth);
    case TOKEN_LBRACKET: return ParseArray(p, depth);
    case TOKEN_LPAREN: return ParseParen(p, depth);
    case TOKEN_IDENTIFIER: {
        AstNode* node = NodeAt(AST_IDENTIFIER, p->current);
        node->identifier.name = AstStrdup(p->current.text);
        ParserAdvance(p);
        return node;
    }
    default:
        ReportParseError(p, "Unexpected token in expression.");
        return nullptr;
    }
}

AstNode* ParseArrowBody(ParserState* p, u32 depth) {
    if (depth >= MAX_PARSE_DEPTH) NestingError(MAX_PARSE_DEPTH + 1);
    AstNode* value = ParseAssignment(p, depth + 2);
    AstNode* ret = NewAstNode(AST_RETURN);
    ret->return_stmt.value = value;
    AstNode* block = NewAstNode(AST_BLOCK);
    AstPushChild(block, ret);
    return block;
}

}  // namespace tarvik
