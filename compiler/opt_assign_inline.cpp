// Self-assignment canonicalisation and inline marking.
//
// x = x op y is rewritten only when x and y are known numbers (int or float): the compound
// forms of locals use instructions that accept numbers only, where the plain operator would
// also join strings. A function is marked for inline expansion only when its returned
// expression can neither raise nor change anything: expanded code has no frame of its own,
// so an error raised inside it would report a different stack.
#include "compiler/opt_assign_inline.h"

#include <cstring>

#include "compiler/lexer.h"
#include "compiler/opt_fold.h"
#include "runtime/errors/diag.h"

namespace tarvik {

namespace {

u32 CompoundOf(u32 op, bool* commutative) {
    *commutative = false;
    switch (op) {
    case TOKEN_PLUS: *commutative = true; return TOKEN_PLUS_ASSIGN;
    case TOKEN_MINUS: return TOKEN_MINUS_ASSIGN;
    case TOKEN_STAR: *commutative = true; return TOKEN_STAR_ASSIGN;
    case TOKEN_SLASH: return TOKEN_SLASH_ASSIGN;
    case TOKEN_PERCENT: return TOKEN_PERCENT_ASSIGN;
    case TOKEN_POWER: return TOKEN_POWER_ASSIGN;
    case TOKEN_CARET: *commutative = true; return TOKEN_CARET_ASSIGN;
    case TOKEN_PIPE: *commutative = true; return TOKEN_PIPE_ASSIGN;
    case TOKEN_AMP: *commutative = true; return TOKEN_AMP_ASSIGN;
    case TOKEN_SHL: return TOKEN_SHL_ASSIGN;
    case TOKEN_SHR: return TOKEN_SHR_ASSIGN;
    default: return 0;
    }
}

bool Numeric(const AstNode* n) { return n && (n->inferred_type == TYPE_INT || n->inferred_type == TYPE_FLOAT); }

bool SameName(const AstNode* n, const char* name) {
    return n && n->kind == AST_IDENTIFIER && n->identifier.name && std::strcmp(n->identifier.name, name) == 0;
}

bool Operand(const AstNode* n) { return n && (n->kind == AST_LITERAL || n->kind == AST_IDENTIFIER); }

void TryRewrite(AstNode* assign) {
    if (!assign || assign->kind != AST_ASSIGN || assign->assign.op != TOKEN_ASSIGN) return;
    AstNode* target = assign->assign.target;
    AstNode* value = assign->assign.value;
    if (!target || target->kind != AST_IDENTIFIER || !target->identifier.name) return;
    if (!value || value->kind != AST_BINARY) return;
    bool commutative;
    u32 compound = CompoundOf(value->binary.op, &commutative);
    if (!compound || !Numeric(target)) return;
    const char* x = target->identifier.name;
    AstNode* y = nullptr;
    if (SameName(value->binary.left, x) && Operand(value->binary.right) && Numeric(value->binary.right)) {
        y = value->binary.right;
        value->binary.right = nullptr;
    } else if (commutative && SameName(value->binary.right, x) && Operand(value->binary.left) &&
               Numeric(value->binary.left)) {
        y = value->binary.left;
        value->binary.left = nullptr;
    }
    if (!y) return;
    assign->assign.op = compound;
    assign->assign.value = y;
    FreeAst(value);
}

void CanonVisit(AstNode* n, void* context) {
    if (!n) return;
    if (n->kind == AST_EXPR_STMT) TryRewrite(n->expr_stmt.expression);
    if (n->kind == AST_FOR) TryRewrite(n->for_stmt.step);
    VisitAstChildren(n, CanonVisit, context);
}

}  // namespace

void CanonicalizeSelfAssignments(AstNode* root) { CanonVisit(root, nullptr); }

void MarkInlineFunctions(AstNode* root) {
    if (!root) return;
    if (root->kind == AST_BLOCK) {
        for (u32 i = 0; i < root->block.count; i++) MarkInlineFunctions(root->block.statements[i]);
        return;
    }
    if (root->kind != AST_FUNCTION) return;
    auto& f = root->function;
    if (f.is_async || !f.body || f.body->kind != AST_BLOCK || f.body->block.count != 1) return;
    AstNode* ret = f.body->block.statements[0];
    if (!ret || ret->kind != AST_RETURN || !ret->return_stmt.value) return;
    AstNode* value = ret->return_stmt.value;
    switch (value->kind) {
    case AST_BINARY:
    case AST_UNARY:
    case AST_LITERAL:
    case AST_IDENTIFIER: break;
    default: return;
    }
    if (!IsEffectFree(value)) return;
    f.inline_candidate = 1;
    if (f.inline_expr) FreeAst(f.inline_expr);
    f.inline_expr = CloneAst(value);
    print_info("  - Marked function '%s'\n", f.name ? f.name : "");
}

}  // namespace tarvik
