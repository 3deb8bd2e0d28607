// Dead code elimination: statements after a return, throw, break or continue in the same
// block, expression statements that neither change anything nor can raise, branches and loops
// whose condition is a known literal. Subtrees that declare something are never freed, and an
// expression statement that could raise (a division, a call) stays.
#include "compiler/opt/opt_dce.h"

#include "compiler/front/literals.h"
#include "compiler/opt/opt_fold.h"
#include "runtime/errors/diag.h"

namespace tarvik {

u32 dce_depth = 0;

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

void BlockRule(AstNode* node) {
    auto& b = node->block;
    for (u32 i = 0; i < b.count; i++) EliminateDeadCode(&b.statements[i]);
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

}  // namespace

void EliminateDeadCode(AstNode** slot) {
    if (!slot || !*slot) return;
    AstNode* node = *slot;
    if (++dce_depth > DCE_MAX_DEPTH) {
        print_info("[DCE] Max depth reached at line %d - skipping subtree\n", int(node->line));
        dce_depth--;
        return;
    }
    switch (node->kind) {
    case AST_FUNCTION: EliminateDeadCode(&node->function.body); break;
    case AST_VAR_DECL: EliminateDeadCode(&node->var_decl.initializer); break;
    case AST_CONST_DECL: EliminateDeadCode(&node->const_decl.initializer); break;
    case AST_BLOCK: BlockRule(node); break;
    case AST_RETURN: EliminateDeadCode(&node->return_stmt.value); break;
    case AST_EXPR_STMT: EliminateDeadCode(&node->expr_stmt.expression); break;
    case AST_GUARD: EliminateDeadCode(&node->guard.expression); break;
    case AST_YIELD: EliminateDeadCode(&node->yield.value); break;
    case AST_AWAIT: EliminateDeadCode(&node->await_expr.operand); break;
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
        EliminateDeadCode(&node->if_stmt.then_branch);
        EliminateDeadCode(&node->if_stmt.else_branch);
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
        EliminateDeadCode(&node->while_stmt.body);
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
        EliminateDeadCode(&node->for_stmt.init);
        EliminateDeadCode(&node->for_stmt.body);
        break;
    case AST_THROW:
        EliminateDeadCode(&node->throw_stmt.value);
        break;
    case AST_ASSIGN:
        EliminateDeadCode(&node->assign.value);
        break;
    case AST_SWITCH:
        for (u32 i = 0; i < node->switch_stmt.case_count; i++)
            for (u32 j = 0; j < node->switch_stmt.cases[i].statement_count; j++)
                EliminateDeadCode(&node->switch_stmt.cases[i].statements[j]);
        for (u32 j = 0; j < node->switch_stmt.default_count; j++)
            EliminateDeadCode(&node->switch_stmt.default_statements[j]);
        break;
    case AST_FOREACH: EliminateDeadCode(&node->foreach_stmt.body); break;
    case AST_ITER:
        if (EmptyIterRange(node) && !ContainsDeclaration(node->iter.body)) {
            print_info("   - iter-statement removed at line %d (empty range)\n", int(node->line));
            *slot = EmptyBlock(node);
            FreeAst(node);
            break;
        }
        EliminateDeadCode(&node->iter.body);
        break;
    case AST_TRY:
        EliminateDeadCode(&node->try_stmt.try_body);
        EliminateDeadCode(&node->try_stmt.catch_body);
        EliminateDeadCode(&node->try_stmt.finally_body);
        break;
    case AST_CLASS:
        for (u32 i = 0; i < node->class_decl.method_count; i++) EliminateDeadCode(&node->class_decl.methods[i]);
        break;
    case AST_CALL:
        for (u32 i = 0; i < node->call.arg_count; i++) EliminateDeadCode(&node->call.args[i]);
        break;
    default: break;
    }
    dce_depth--;
}

}  // namespace tarvik
