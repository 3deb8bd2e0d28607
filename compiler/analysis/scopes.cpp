// Pass 1: the scope tree. Every function, `for` statement, class and block but the root gets a
// scope of its own; the root block is the global scope.
#include "compiler/analysis/analyzer_internal.h"

namespace tarvik::analysis {

void BuildScopes(Context* cx, AstNode* node) {
    if (!node) return;
    switch (node->kind) {
    case AST_FUNCTION:
    case AST_FOR:
    case AST_CLASS: {
        Scope* saved = cx->current;
        cx->current = NewScope(cx, saved, node, node->kind == AST_CLASS);
        if (node->kind == AST_CLASS) {
            auto& c = node->class_decl;
            for (u32 i = 0; i < c.method_count; ++i) BuildScopes(cx, c.methods[i]);
            for (u32 i = 0; i < c.field_count; ++i) BuildScopes(cx, c.fields[i]);
        } else {
            ForEachAstChild(node, [&](AstNode* ch) { BuildScopes(cx, ch); });
        }
        cx->current = saved;
        return;
    }
    case AST_BLOCK: {
        if (node == cx->root) {
            ForEachAstChild(node, [&](AstNode* ch) { BuildScopes(cx, ch); });
            return;
        }
        Scope* saved = cx->current;
        cx->current = NewScope(cx, saved, node, 0);
        ForEachAstChild(node, [&](AstNode* ch) { BuildScopes(cx, ch); });
        cx->current = saved;
        return;
    }
    default: ForEachAstChild(node, [&](AstNode* ch) { BuildScopes(cx, ch); }); return;
    }
}

}  // namespace tarvik::analysis
