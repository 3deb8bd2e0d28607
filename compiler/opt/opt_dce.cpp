// Dead code elimination: statements after a return, throw, break or continue in the same
// block, expression statements that neither change anything nor can raise, branches and loops
// whose condition is a known literal (an `iter` loop over an empty literal range leaves its
// variable behind when the variable outlives the loop, set to the start, as the loop does). Subtrees that declare something are never freed, and an
// expression statement that could raise (a division, a call) stays.
#include "compiler/opt/opt_dce.h"

#include "compiler/front/literals.h"
#include "compiler/front/scope_rule.h"
#include "compiler/opt/opt_fold.h"
#include "runtime/errors/diag.h"

namespace tarvik {

namespace {

constexpr u32 DCE_MAX_DEPTH = 2000;

AstNode* EmptyBlock(const AstNode* at) {
    AstNode* b = NewAstNode(AST_BLOCK);
    b->line = at->line;
    return b;
}

bool Terminates(const AstNode* n) {
    return n && (n->kind == AST_RETURN || n->kind == AST_THROW || n->kind == AST_CONTINUE || n->kind == AST_BREAK);
}

void Eliminate(AstNode** slot, u32 depth);

void BlockRule(AstNode* node, u32 depth) {
    auto& b = node->block;
    for (u32 i = 0; i < b.count; i++) Eliminate(&b.statements[i], depth);
    for (u32 i = 0; i < b.count; i++) {
        if (!Terminates(b.statements[i])) continue;
        if (i + 1 < b.count) {
            bool declares = false;
            for (u32 j = i + 1; j < b.count; j++) declares = declares || ContainsDeclaration(b.statements[j]);
            if (!declares) {
                u32 old = b.count;
                for (u32 j = i + 1; j < b.count; j++) FreeAst(b.statements[j]);
                b.count = i + 1;
                print_info("   - block-statement shrunk to %d from %d\n", int(b.count), int(old));
            }
        }
        break;
    }
    u32 out = 0, dropped = 0;
    for (u32 i = 0; i < b.count; i++) {
        AstNode* st = b.statements[i];
        if (st && st->kind == AST_EXPR_STMT && IsEffectFree(st->expr_stmt.expression)) {
            FreeAst(st);
            dropped++;
            continue;
        }
        b.statements[out++] = st;
    }
    b.count = out;
    if (dropped) print_info("   - dropped %d pure expression statement(s)\n", int(dropped));
}

// An iter loop over two integer literals whose first exceeds the last runs no iteration. Other
// literal bounds (floats, booleans, integers beyond the immediate range) make the loop raise
// at run time, so those loops stay.
bool EmptyIterRange(const AstNode* node) {
    i64 from, to;
    constexpr i64 LIMIT = i64(1) << 60;
    if (!IntLiteralValue(node->iter.from, &from) || !IntLiteralValue(node->iter.to, &to)) return false;
    if (from < -LIMIT || from >= LIMIT || to < -LIMIT || to >= LIMIT) return false;
    return from > to;
}

// What an iter loop that runs no turn leaves behind: nothing when its variable is the body's
// own; else its variable, in the scope that holds the loop, set to the start (taken from the
// loop, which is freed after).
AstNode* LoopLeftovers(AstNode* loop) {
    if (LoopBodyOwnsScope(loop->iter.body) || !loop->iter.var_name) return EmptyBlock(loop);
    AstNode* d = NewAstNode(AST_VAR_DECL);
    d->line = loop->line;
    d->column = loop->column;
    d->var_decl.name = AstStrdup(loop->iter.var_name);
    d->var_decl.initializer = loop->iter.from;
    d->inferred_type = TYPE_INT;
    loop->iter.from = nullptr;
    return d;
}

// One subtree at a nesting depth of `depth` calls.
void Eliminate(AstNode** slot, u32 depth) {
    if (!slot || !*slot) return;
    AstNode* node = *slot;
    if (++depth > DCE_MAX_DEPTH) {
        print_info("[DCE] Max depth reached at line %d - skipping subtree\n", int(node->line));
        return;
    }
    switch (node->kind) {
    case AST_FUNCTION: Eliminate(&node->function.body, depth); break;
    case AST_VAR_DECL: Eliminate(&node->var_decl.initializer, depth); break;
    case AST_CONST_DECL: Eliminate(&node->const_decl.initializer, depth); break;
    case AST_BLOCK: BlockRule(node, depth); break;
    case AST_RETURN: Eliminate(&node->return_stmt.value, depth); break;
    case AST_EXPR_STMT: Eliminate(&node->expr_stmt.expression, depth); break;
    case AST_GUARD: Eliminate(&node->guard.expression, depth); break;
    case AST_YIELD: Eliminate(&node->yield.value, depth); break;
    case AST_AWAIT: Eliminate(&node->await_expr.operand, depth); break;
    case AST_IF: {
        i32 truth = LiteralTruthiness(node->if_stmt.condition);
        AstNode** taken = truth > 0 ? &node->if_stmt.then_branch : &node->if_stmt.else_branch;
        AstNode** other = truth > 0 ? &node->if_stmt.else_branch : &node->if_stmt.then_branch;
        if (truth >= 0 && !ContainsDeclaration(*other) &&
            (!*taken || (*taken)->kind == AST_BLOCK || !ContainsDeclaration(*taken))) {
            print_info("   - if-statement removed at line %d\n", int(node->line));
            AstNode* keep = *taken ? *taken : EmptyBlock(node);
            *taken = nullptr;
            FreeAst(node);
            *slot = keep;
            break;
        }
        Eliminate(&node->if_stmt.then_branch, depth);
        Eliminate(&node->if_stmt.else_branch, depth);
        break;
    }
    case AST_WHILE:
        if (!node->while_stmt.is_do_while && LiteralTruthiness(node->while_stmt.condition) == 0 &&
            !ContainsDeclaration(node->while_stmt.body)) {
            print_info("   - while-statement removed at line %d\n", int(node->line));
            *slot = EmptyBlock(node);
            FreeAst(node);
            break;
        }
        Eliminate(&node->while_stmt.body, depth);
        break;
    case AST_FOR:
        if (node->for_stmt.condition && LiteralTruthiness(node->for_stmt.condition) == 0 &&
            !ContainsDeclaration(node->for_stmt.body) && !ContainsDeclaration(node->for_stmt.step)) {
            // The loop's own scope holds the init; a block keeps it in one.
            AstNode* b = EmptyBlock(node);
            if (node->for_stmt.init) {
                b->block.statements = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*)));
                b->block.statements[0] = node->for_stmt.init;
                b->block.count = 1;
                node->for_stmt.init = nullptr;
            }
            *slot = b;
            FreeAst(node);
            break;
        }
        Eliminate(&node->for_stmt.init, depth);
        Eliminate(&node->for_stmt.body, depth);
        break;
    case AST_THROW:
        Eliminate(&node->throw_stmt.value, depth);
        break;
    case AST_ASSIGN:
        Eliminate(&node->assign.value, depth);
        break;
    case AST_SWITCH:
        for (u32 i = 0; i < node->switch_stmt.case_count; i++)
            for (u32 j = 0; j < node->switch_stmt.cases[i].statement_count; j++)
                Eliminate(&node->switch_stmt.cases[i].statements[j], depth);
        for (u32 j = 0; j < node->switch_stmt.default_count; j++)
            Eliminate(&node->switch_stmt.default_statements[j], depth);
        break;
    case AST_FOREACH: Eliminate(&node->foreach_stmt.body, depth); break;
    case AST_ITER:
        if (EmptyIterRange(node) && !ContainsDeclaration(node->iter.body)) {
            print_info("   - iter-statement removed at line %d (empty range)\n", int(node->line));
            *slot = LoopLeftovers(node);
            FreeAst(node);
            break;
        }
        Eliminate(&node->iter.body, depth);
        break;
    case AST_TRY:
        Eliminate(&node->try_stmt.try_body, depth);
        Eliminate(&node->try_stmt.catch_body, depth);
        Eliminate(&node->try_stmt.finally_body, depth);
        break;
    case AST_CLASS:
        for (u32 i = 0; i < node->class_decl.method_count; i++) Eliminate(&node->class_decl.methods[i], depth);
        break;
    case AST_CALL:
        for (u32 i = 0; i < node->call.arg_count; i++) Eliminate(&node->call.args[i], depth);
        break;
    default: break;
    }
}

}  // namespace

void EliminateDeadCode(AstNode** slot) { Eliminate(slot, 0); }

}  // namespace tarvik
