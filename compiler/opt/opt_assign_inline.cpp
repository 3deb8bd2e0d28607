// Self-assignment canonicalisation and inline marking.
//
// x = x op y becomes x op= y whatever the types: every compound form applies the same operator
// as the plain one (the increment of a local is only chosen for a target known to be a
// number). The swapped form x = y op x needs x and y to be known numbers, since the operator
// is then applied with its operands the other way round. A function whose whole body returns
// one operator, literal, name, object or array literal, property or element read is marked
// for inline expansion, with a copy of that expression; the code generator decides at each
// call whether it can put the expression in the call's place. Expanded code has no frame of
// its own: an error raised inside it names the caller in its stack trace.
#include "compiler/opt/opt_assign_inline.h"

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "compiler/front/lexer.h"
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

// Names of one function that may hold something other than a number at some point: assigned
// or declared with a value not known to be an int or a float. The analyzer types a read by
// what was stored before it in source order, so in a loop a later store of a string can reach
// an earlier read typed int; only names that never take such a value keep their numeric type.
struct Unstable {
    std::unordered_set<std::string_view> names;  // the texts live in the tree
    bool Has(const char* n) const { return n && names.count(n) != 0; }
    void Add(const char* n) {
        if (n) names.insert(n);
    }
};

void CollectUnstable(AstNode* n, void* p) {
    if (!n) return;
    auto* u = static_cast<Unstable*>(p);
    if (n->kind == AST_ASSIGN && n->assign.target && n->assign.target->kind == AST_IDENTIFIER &&
        !Numeric(n->assign.value))
        u->Add(n->assign.target->identifier.name);
    if (n->kind == AST_VAR_DECL && !Numeric(n->var_decl.initializer)) u->Add(n->var_decl.name);
    VisitAstChildren(n, CollectUnstable, p);
}

void TryRewrite(AstNode* assign, const Unstable* unstable) {
    if (!assign || assign->kind != AST_ASSIGN || assign->assign.op != TOKEN_ASSIGN) return;
    AstNode* target = assign->assign.target;
    AstNode* value = assign->assign.value;
    if (!target || target->kind != AST_IDENTIFIER || !target->identifier.name) return;
    if (!value || value->kind != AST_BINARY) return;
    bool commutative;
    u32 compound = CompoundOf(value->binary.op, &commutative);
    if (!compound) return;
    const char* x = target->identifier.name;
    // Outside functions every name is a global, which no compound form treats by type.
    const bool stable = unstable && !unstable->Has(x);
    AstNode* y = nullptr;
    AstNode* read = nullptr;
    if (SameName(value->binary.left, x) && Operand(value->binary.right)) {
        read = value->binary.left;
        y = value->binary.right;
        value->binary.right = nullptr;
    } else if (commutative && stable && SameName(value->binary.right, x) && Numeric(value->binary.right) &&
               Operand(value->binary.left) && Numeric(value->binary.left)) {
        read = value->binary.right;
        y = value->binary.left;
        value->binary.left = nullptr;
    }
    if (!y) return;
    // The target carries the type of the value stored; the compound form reads the variable
    // first and is chosen by the type it held before: that of the read of x, when the name
    // never holds anything but numbers.
    target->inferred_type = stable || !Numeric(read) ? read->inferred_type : INFERRED_UNDETERMINED;
    assign->assign.op = compound;
    assign->assign.value = y;
    FreeAst(value);
}

struct CanonContext {
    const Unstable* unstable;
};

void CanonVisit(AstNode* n, void* context) {
    if (!n) return;
    auto* cx = static_cast<CanonContext*>(context);
    if (n->kind == AST_FUNCTION) {
        Unstable names;
        CollectUnstable(n->function.body, &names);
        CanonContext inner{&names};
        VisitAstChildren(n, CanonVisit, &inner);
        return;
    }
    if (n->kind == AST_EXPR_STMT) TryRewrite(n->expr_stmt.expression, cx->unstable);
    if (n->kind == AST_FOR) TryRewrite(n->for_stmt.step, cx->unstable);
    VisitAstChildren(n, CanonVisit, context);
}

// Names some statement of the program stores into (assignments, ++ and --), and names used as
// a value rather than called: a function handed on may be patched (VM.PatchFunction) and then
// run another body.
void CollectAssigned(AstNode* n, void* p) {
    if (!n) return;
    auto* names = static_cast<Unstable*>(p);
    if (n->kind == AST_IDENTIFIER) names->Add(n->identifier.name);
    if (n->kind == AST_CALL && n->call.callee && n->call.callee->kind == AST_IDENTIFIER) {
        for (u32 i = 0; i < n->call.arg_count; i++) CollectAssigned(n->call.args[i], p);
        return;
    }
    if (n->kind == AST_ASSIGN && n->assign.target && n->assign.target->kind == AST_IDENTIFIER)
        names->Add(n->assign.target->identifier.name);
    if (n->kind == AST_UNARY && (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT) &&
        n->unary.operand && n->unary.operand->kind == AST_IDENTIFIER)
        names->Add(n->unary.operand->identifier.name);
    VisitAstChildren(n, CollectAssigned, p);
}

void MarkIn(AstNode* node, const Unstable* assigned) {
    if (!node) return;
    if (node->kind == AST_BLOCK) {
        for (u32 i = 0; i < node->block.count; i++) MarkIn(node->block.statements[i], assigned);
        return;
    }
    if (node->kind == AST_CLASS) {
        for (u32 i = 0; i < node->class_decl.method_count; i++) MarkIn(node->class_decl.methods[i], assigned);
        return;
    }
    if (node->kind != AST_FUNCTION) return;
    auto& f = node->function;
    if (f.is_async || !f.body || f.body->kind != AST_BLOCK || f.body->block.count != 1) return;
    AstNode* ret = f.body->block.statements[0];
    if (!ret || ret->kind != AST_RETURN || !ret->return_stmt.value) return;
    AstNode* value = ret->return_stmt.value;
    switch (value->kind) {
    case AST_BINARY:
    case AST_UNARY:
    case AST_LITERAL:
    case AST_OBJECT:
    case AST_IDENTIFIER:
    case AST_ARRAY:
    case AST_PROPERTY:
    case AST_INDEX: break;
    default: return;
    }
    // A function whose name the program stores into, or hands on as a value, may not be the
    // function a call of that name reaches when it runs.
    if (f.name && assigned->Has(f.name)) return;
    f.inline_candidate = 1;
    if (f.inline_expr) FreeAst(f.inline_expr);
    f.inline_expr = CloneAst(value);
    print_info("  - Marked function '%s'\n", f.name ? f.name : "");
}

}  // namespace

void CanonicalizeSelfAssignments(AstNode* root) {
    CanonContext top{nullptr};
    CanonVisit(root, &top);
}

void MarkInlineFunctions(AstNode* root) {
    if (!root) return;
    Unstable assigned;
    CollectAssigned(root, &assigned);
    MarkIn(root, &assigned);
}

}  // namespace tarvik
