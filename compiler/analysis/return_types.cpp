// Pass 6: return types. A function without a declared return type that returns values of one
// scalar type on every path takes that type; inference then runs again so that callers see it.
#include "compiler/analysis/analyzer_internal.h"

#include "compiler/analysis/jit_eligibility.h"
#include "runtime/errors/diag.h"

namespace tarvik::analysis {

namespace {

void CollectReturns(AstNode* node, u32* mask, u32* valued, u32* empty) {
    if (!node) return;
    if (node->kind == AST_FUNCTION) return;
    if (node->kind == AST_RETURN) {
        if (node->return_stmt.value) {
            u32 t = node->return_stmt.value->inferred_type;
            *mask |= t ? t : T_UNKNOWN;
            (*valued)++;
        } else {
            *empty = 1;
        }
    }
    if (node->kind == AST_CLASS) return;
    ForEachAstChild(node, [&](AstNode* ch) { CollectReturns(ch, mask, valued, empty); });
}

void InferFunctionReturn(Context* cx, AstNode* node, u32* changed) {
    if (!node) return;
    if (node->kind == AST_FUNCTION) {
        auto& f = node->function;
        if (f.return_type == T_ANY && f.body && !f.is_async) {
            u32 mask = 0, valued = 0, empty = 0;
            if (f.body->kind == AST_RETURN) {
                CollectReturns(f.body, &mask, &valued, &empty);
            } else {
                ForEachAstChild(f.body, [&](AstNode* ch) { CollectReturns(ch, &mask, &valued, &empty); });
            }
            if (PopCount(mask) == 1 && (mask & (T_CHAR | T_FLOAT | T_INT | T_STRING | T_BOOL)) && valued && !empty &&
                AlwaysReturns(f.body)) {
                f.return_type = mask;
                // The symbol of a named function follows its node.
                (*changed)++;
                print_info("[INFER_RETURNS] '%s' returns 0x%x (line %d)\n", f.name ? f.name : "<anon>", mask,
                           int(node->line));
            }
        }
    }
    ForEachAstChild(node, [&](AstNode* ch) { InferFunctionReturn(cx, ch, changed); });
}

void ClearInferredTypes(AstNode* node) {
    if (!node) return;
    node->inferred_type = 0;
    if (node->kind == AST_PROPERTY && node->property.key) node->property.key->inferred_type = 0;
    ForEachAstChild(node, [&](AstNode* ch) { ClearInferredTypes(ch); });
}

// Symbols of named functions carry the return mask they were declared with; after inference
// they take the inferred one.
void SyncFunctionSymbols(Context* cx) {
    for (auto& sp : cx->symbol_store) {
        Symbol* s = sp.get();
        if (s->is_function && !s->is_builtin && s->node && s->node->kind == AST_FUNCTION &&
            s->node->function.name && s->name == s->node->function.name)
            s->return_type = s->node->function.return_type;
    }
}

}  // namespace

void InferReturnTypes(Context* cx) {
    u32 changed = 0;
    InferFunctionReturn(cx, cx->root, &changed);
    SyncFunctionSymbols(cx);
    for (int round = 0; round < 2 && changed; ++round) {
        cx->reinfer = 1;
        ClearInferredTypes(cx->root);
        cx->current = cx->global;
        InferTypes(cx, cx->root);
        changed = 0;
        InferFunctionReturn(cx, cx->root, &changed);
        SyncFunctionSymbols(cx);
    }
    cx->reinfer = 0;
}

}  // namespace tarvik::analysis
