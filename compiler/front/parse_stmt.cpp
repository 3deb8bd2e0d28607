// Statements: blocks, variable declarations, control flow, exceptions, return, yield, await,
// breakpoint and expression statements.
#include "compiler/front/parser_internal.h"

namespace tarvik {

namespace {

// Statements of a switch section, up to the next case, default, } or the end.
void ParseSection(ParserState* p, u32 depth, AstNode*** items, u32* count, u32* capacity) {
    while (!(CheckKeyword(p, KW_CASE) || CheckKeyword(p, KW_DEFAULT) || Check(p, TOKEN_RBRACE) ||
             Check(p, TOKEN_EOF))) {
        AstNode* s = ParseStatement(p, depth);
        if (s)
            GrowPush(*items, *count, *capacity, s);
        else
            SkipToStatementBoundary(p);
    }
}

AstNode* ParseSwitch(ParserState* p, u32 depth) {
    ParserAdvance(p);  // switch
    AstNode* node = NodeAt(AST_SWITCH, p->previous);
    auto& sw = node->switch_stmt;
    ExpectToken(p, TOKEN_LPAREN, "Expected '(' after 'switch'.");
    CheckCallDepth(depth + 3, depth + 2);
    sw.subject = ParseAssignment(p, depth + 3);
    ExpectToken(p, TOKEN_RPAREN, "Expected ')' after switch expression.");
    ExpectToken(p, TOKEN_LBRACE, "Expected '{' to start switch block.");
    u32 case_capacity = 0, default_capacity = 0;
    bool seen_default = false;
    for (;;) {
        if (Check(p, TOKEN_RBRACE)) {
            ParserAdvance(p);
            break;
        }
        if (Check(p, TOKEN_EOF)) {
            ReportParseError(p, "Expected '}' after switch block.");
            break;
        }
        if (CheckKeyword(p, KW_DEFAULT)) {
            ParserAdvance(p);
            if (seen_default) ReportParseError(p, "Duplicate 'default' clause in switch.");
            seen_default = true;
            ExpectToken(p, TOKEN_COLON, "Expected ':' after 'default'.");
            ParseSection(p, depth + 2, &sw.default_statements, &sw.default_count,
                          &default_capacity);
        } else if (CheckKeyword(p, KW_CASE)) {
            ParserAdvance(p);
            SwitchCase record = {};
            u32 value_capacity = 0, statement_capacity = 0;
            for (;;) {
                AstNode* value = ParseAssignment(p, depth + 3);
                ExpectToken(p, TOKEN_COLON, "Expected ':' after case value.");
                if (value) GrowPush(record.values, record.value_count, value_capacity, value);
                if (!CheckKeyword(p, KW_CASE)) break;
                ParserAdvance(p);
            }
            GrowPush(sw.cases, sw.case_count, case_capacity, record);
            SwitchCase& stored = sw.cases[sw.case_count - 1];
            ParseSection(p, depth + 2, &stored.statements, &stored.statement_count,
                          &statement_capacity);
        } else {
            ReportParseError(p, "Expected 'case' or 'default' in switch.");
            ParserAdvance(p);
        }
    }
    SetEnd(node, p->previous);
    return node;
}

AstNode* ParseTry(ParserState* p, u32 depth) {
    ParserAdvance(p);  // try
    AstNode* node = NewAstNode(AST_TRY);
    auto& t = node->try_stmt;
    t.try_body = ParseBlock(p, depth + 2);
    ExpectKeywordTwoStep(p, KW_CATCH, "Expected 'catch' after try block.", "Expected 'catch' keyword.");
    ExpectToken(p, TOKEN_LPAREN, "Expected '(' after 'catch'.");
    t.catch_var = ExpectName(p,
                             "Expected error variable name in catch(<varname>). A variable for "
                             "exception information must be proivded.");
    ExpectToken(p, TOKEN_RPAREN, "Expected ')' after error variable.");
    t.catch_body = ParseBlock(p, depth + 2);
    if (CheckKeyword(p, KW_FINALLY)) {
        ParserAdvance(p);
        t.finally_body = ParseBlock(p, depth + 2);
    }
    SetPosition(node, p->previous);
    return node;
}

AstNode* ParseThrow(ParserState* p, u32 depth) {
    ParserAdvance(p);  // throw
    const Token throw_token = p->previous;
    AstNode* node = NodeAt(AST_THROW, throw_token);
    if (Check(p, TOKEN_LPAREN)) {
        ParserAdvance(p);
        AstNode* first = ParseExpression(p, depth + 2);
        if (MatchComma(p)) {
            // throw (code, message) is an Exception made from the two values.
            AstNode* ctor = NodeAt(AST_NEW, throw_token);
            node->throw_stmt.value = ctor;
            AstNode* cls = NodeAt(AST_IDENTIFIER, throw_token);
            cls->identifier.name = AstStrdup("Exception");
            ctor->new_expr.class_expr = cls;
            AstNode* second = ParseExpression(p, depth + 2);
            ctor->new_expr.args = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*) * 2));
            ctor->new_expr.args[0] = first;
            ctor->new_expr.args[1] = second;
            ctor->new_expr.arg_count = 2;
            ExpectToken(p, TOKEN_RPAREN, "Expected ')' after throw arguments.");
        } else {
            node->throw_stmt.value = first;
            ExpectToken(p, TOKEN_RPAREN, "Expected ')' after throw expression.");
        }
    } else {
        node->throw_stmt.value = ParseExpression(p, depth + 2);
    }
    ExpectSemicolon(p, "Expected ';' after throw statement.");
    return node;
}

AstNode* ParseFor(ParserState* p, u32 depth) {
    ParserAdvance(p);  // for
    AstNode* node = NewAstNode(AST_FOR);
    auto& f = node->for_stmt;
    ExpectToken(p, TOKEN_LPAREN, "Expected '(' after 'for'.");
    if (Check(p, TOKEN_SEMICOLON)) {
        ParserAdvance(p);
    } else {
        f.init = ParseForInit(p, depth + 2);
        ExpectToken(p, TOKEN_SEMICOLON, "Expected ';' after loop initializer.");
    }
    if (Check(p, TOKEN_SEMICOLON)) {
        ParserAdvance(p);
    } else {
        f.condition = ParseExpression(p, depth + 2);
        ExpectToken(p, TOKEN_SEMICOLON, "Expected ';' after loop condition.");
    }
    if (Check(p, TOKEN_RPAREN)) {
        ParserAdvance(p);
    } else {
        f.step = ParseExpression(p, depth + 2);
        ExpectToken(p, TOKEN_RPAREN, "Expected ')' after increment.");
    }
    // The header's `)`, as for the other loops: the statement's line is its header's.
    SetPosition(node, p->previous);
    f.body = ParseBody(p, depth + 2);
    return node;
}

// A loop's condition, range start or iterable in its header: an assignment expression.
AstNode* ParseLoopOperand(ParserState* p, u32 depth) {
    CheckCallDepth(depth + 3, depth + 2);
    return ParseAssignment(p, depth + 3);
}

// The end of a loop's header, its `)` (`message` when missing), where the loop's position is
// taken, then the loop's body.
AstNode* ParseLoopBody(ParserState* p, AstNode* node, u32 depth, const char* message) {
    ExpectToken(p, TOKEN_RPAREN, message);
    SetPosition(node, p->previous);
    return ParseBody(p, depth + 2);
}

AstNode* ParseIter(ParserState* p, u32 depth) {
    ParserAdvance(p);  // iter
    AstNode* node = NewAstNode(AST_ITER);
    auto& it = node->iter;
    ExpectToken(p, TOKEN_LPAREN, "Expected (");
    it.var_name = ExpectName(p, "Expected variable name after ().");
    if (CheckKeyword(p, KW_FROM))
        ParserAdvance(p);
    else
        ReportParseError(p, "Expected 'from' after iterator variable.");
    it.from = ParseLoopOperand(p, depth);
    if (CheckKeyword(p, KW_TO))
        ParserAdvance(p);
    else
        ReportParseError(p, "Expected 'to' after start expression.");
    it.to = ParseAssignment(p, depth + 3);
    it.body = ParseLoopBody(p, node, depth, "Expected )");
    return node;
}

AstNode* ParseForeach(ParserState* p, u32 depth) {
    ParserAdvance(p);  // foreach
    AstNode* node = NewAstNode(AST_FOREACH);
    auto& fe = node->foreach_stmt;
    ExpectToken(p, TOKEN_LPAREN, "Expected (");
    fe.first_name = ExpectName(p, "Expected iteration variable name.");
    if (Check(p, TOKEN_COMMA)) {
        ParserAdvance(p);
        fe.second_name = ExpectName(p, "Expected second variable name.");
    }
    ParserAdvance(p);  // `in`, whatever it is
    if (p->previous.kind != TOKEN_IN) ReportParseError(p, "Expected 'in' after foreach variable.");
    fe.iterable = ParseLoopOperand(p, depth);
    fe.body = ParseLoopBody(p, node, depth, "Expected )");
    return node;
}

AstNode* ParseWhile(ParserState* p, u32 depth) {
    ParserAdvance(p);  // while
    AstNode* node = NewAstNode(AST_WHILE);
    ExpectToken(p, TOKEN_LPAREN, "Expected '(' after 'while'.");
    node->while_stmt.condition = ParseLoopOperand(p, depth);
    node->while_stmt.body = ParseLoopBody(p, node, depth, "Expected ')' after condition.");
    return node;
}

AstNode* ParseDo(ParserState* p, u32 depth) {
    ParserAdvance(p);  // do
    AstNode* node = NodeAt(AST_WHILE, p->previous);
    node->while_stmt.is_do_while = 1;
    node->while_stmt.body = ParseBody(p, depth + 2);
    if (CheckKeyword(p, KW_WHILE))
        ParserAdvance(p);
    else
        ReportParseError(p, "Expected 'while' after 'do' block.");
    ExpectToken(p, TOKEN_LPAREN, "Expected '(' after 'while'.");
    node->while_stmt.condition = ParseAssignment(p, depth + 3);
    ExpectToken(p, TOKEN_RPAREN, "Expected ')' after condition.");
    ExpectSemicolon(p, "Expected ';' after do-while.");
    SetEnd(node, p->previous);
    return node;
}

// return and yield: an optional value and a semicolon.
AstNode* ParseValueStatement(ParserState* p, u32 kind, u32 depth, const char* message) {
    ParserAdvance(p);
    AstNode* node = NodeAt(kind, p->previous);
    AstNode* value = Check(p, TOKEN_SEMICOLON) ? nullptr : ParseExpression(p, depth + 2);
    if (kind == AST_RETURN)
        node->return_stmt.value = value;
    else
        node->yield.value = value;
    ExpectSemicolon(p, message);
    SetEnd(node, p->previous);
    return node;
}

AstNode* ParseJump(ParserState* p, u32 kind, const char* message) {
    ParserAdvance(p);
    AstNode* node = NodeAt(kind, p->previous);
    ExpectSemicolon(p, message);
    SetEnd(node, p->previous);
    return node;
}

}  // namespace

AstNode* ParseBody(ParserState* p, u32 depth) {
    return Check(p, TOKEN_LBRACE) ? ParseBlock(p, depth) : ParseStatement(p, depth);
}

AstNode* ParseStatement(ParserState* p, u32 depth) {
    CheckDepth(depth, depth);
    if (Check(p, TOKEN_LBRACE)) return ParseBlock(p, depth + 1);
    if (Check(p, TOKEN_KEYWORD)) {
        switch (p->current.keyword) {
        case KW_LET:
            ParserAdvance(p);
            return ParseVarDecl(p, depth + 1);
        case KW_GLOBAL: {
            ParserAdvance(p);
            AstNode* node = ParseVarDecl(p, depth + 2);
            node->var_decl.is_global = 1;
            return node;
        }
        case KW_IF:
            ParserAdvance(p);
            return ParseIf(p, depth + 1);
        case KW_CONST:
            ParserAdvance(p);
            return ParseConst(p, depth + 1);
        case KW_EXPORT:
            ParserAdvance(p);
            return ParseExport(p, depth + 1);
        case KW_ENUM:
            ParserAdvance(p);
            return ParseEnum(p, depth + 1);
        case KW_FOR: return ParseFor(p, depth);
        case KW_WHILE: return ParseWhile(p, depth);
        case KW_DO: return ParseDo(p, depth);
        case KW_ITER: return ParseIter(p, depth);
        case KW_FOREACH: return ParseForeach(p, depth);
        case KW_SWITCH: return ParseSwitch(p, depth);
        case KW_TRY: return ParseTry(p, depth);
        case KW_THROW: return ParseThrow(p, depth);
        case KW_RETURN:
            return ParseValueStatement(p, AST_RETURN, depth, "Expected ';' after return value.");
        case KW_YIELD:
            return ParseValueStatement(p, AST_YIELD, depth, "Expected ';' after 'yield'.");
        case KW_AWAIT: {
            ParserAdvance(p);
            AstNode* node = NodeAt(AST_AWAIT, p->previous);
            node->await_expr.discard = 1;
            node->await_expr.operand = ParseAssignment(p, depth + 3);
            ExpectSemicolon(p, "Expected ';' after await expression.");
            return node;
        }
        case KW_BREAKPOINT: {
            ParserAdvance(p);
            AstNode* node = NodeAt(AST_BREAKPOINT, p->previous);
            node->breakpoint.code = ParseAssignment(p, depth + 3);
            ExpectSemicolon(p, "Expected ';' after breakpoint.");
            SetEnd(node, p->previous);
            return node;
        }
        case KW_BREAK: return ParseJump(p, AST_BREAK, "Expected ';' after 'break'.");
        case KW_CONTINUE: return ParseJump(p, AST_CONTINUE, "Expected ';' after 'continue'.");
        default: break;
        }
    }
    // Expression statement.
    AstNode* expr = ParseAssignment(p, depth + 2);
    if (!expr) {
        ExpectSemicolon(p, "Expected ';' after expression.");
        return nullptr;
    }
    AstNode* node = NewAstNode(AST_EXPR_STMT);
    node->expr_stmt.expression = expr;
    node->line = expr->line;
    node->column = expr->column;
    ExpectSemicolon(p, "Expected ';' after expression.");
    return node;
}

AstNode* ParseBlock(ParserState* p, u32 depth) {
    CheckDepth(depth, depth);
    ExpectToken(p, TOKEN_LBRACE, "Expected '{'.");
    AstNode* node = NodeAt(AST_BLOCK, p->previous);
    auto& b = node->block;
    u32 capacity = 0;
    while (!Check(p, TOKEN_RBRACE) && !Check(p, TOKEN_EOF)) {
        AstNode* s = ParseStatement(p, depth + 1);
        if (s)
            GrowPush(b.statements, b.count, capacity, s);
        else
            SkipToStatementBoundary(p);
    }
    if (Check(p, TOKEN_RBRACE)) {
        ParserAdvance(p);
        SetEnd(node, p->previous);  // the closing brace: where a loop body's turn ends
    }
    return node;
}

namespace {

// A variable's name, optional type and initial value (`missing_value` reported when no `=`
// follows) into node's declaration fields.
void ParseVariable(ParserState* p, AstNode* node, u32 depth, const char* missing_value) {
    auto& v = node->var_decl;
    v.name = ExpectName(p, "Expected variable name.");
    if (Check(p, TOKEN_COLON)) {
        ParserAdvance(p);
        v.declared_type = ParseTypeUnion(p, nullptr);
    }
    if (Check(p, TOKEN_ASSIGN)) {
        ParserAdvance(p);
        v.initializer = ParseAssignment(p, depth + 2);
    } else {
        ReportParseError(p, missing_value);
    }
}

}  // namespace

AstNode* ParseVarDecl(ParserState* p, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    AstNode* node = NodeAt(AST_VAR_DECL, p->previous);
    ParseVariable(p, node, depth, "Expected initial value assignment after variable declaration.\n");
    ExpectSemicolon(p, "Expected ';' after variable declaration.");
    SetEnd(node, p->previous);
    return node;
}

AstNode* ParseIf(ParserState* p, u32 depth) {
    CheckDepth(depth, depth);
    AstNode* node = NewAstNode(AST_IF);
    auto& i = node->if_stmt;
    ExpectToken(p, TOKEN_LPAREN, "Expected '(' after 'if'.");
    i.condition = ParseAssignment(p, depth + 2);
    ExpectToken(p, TOKEN_RPAREN, "Expected ')' after condition.");
    SetPosition(node, p->previous);
    i.then_branch = ParseBody(p, depth + 1);
    if (CheckKeyword(p, KW_ELSE)) {
        ParserAdvance(p);
        if (Check(p, TOKEN_LBRACE)) {
            i.else_branch = ParseBlock(p, depth + 1);
        } else if (CheckKeyword(p, KW_IF)) {
            ParserAdvance(p);
            i.else_branch = ParseIf(p, depth + 1);
        } else {
            i.else_branch = ParseStatement(p, depth + 1);
        }
    }
    return node;
}

AstNode* ParseForInit(ParserState* p, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    if (CheckKeyword(p, KW_LET) || CheckKeyword(p, KW_GLOBAL)) {
        bool is_global = CheckKeyword(p, KW_GLOBAL);
        ParserAdvance(p);
        AstNode* node = NodeAt(AST_VAR_DECL, p->previous);
        node->var_decl.is_global = is_global ? 1 : 0;
        ParseVariable(p, node, depth, "Expected '=' in for-loop initializer.");
        SetEnd(node, p->previous);
        return node;
    }
    AstNode* expr = ParseAssignment(p, depth + 2);
    if (!expr) return nullptr;
    AstNode* node = NewAstNode(AST_EXPR_STMT);
    node->expr_stmt.expression = expr;
    node->line = expr->line;
    node->column = expr->column;
    return node;
}

}  // namespace tarvik
