// Pass 3: declared types. Type annotations of declarations and parameter class names reach the
// symbols they declare.
#include "compiler/analysis/analyzer_internal.h"

namespace tarvik::analysis {

void ResolveDeclaredTypes(Context* cx, AstNode* node) {
    if (!node) return;
    switch (node->kind) {
    case AST_FUNCTION: {
        ScopeGuard g(cx, node);
        auto& f = node->function;
        if (f.param_class_names) {
            for (u32 i = 0; i < f.param_count; ++i) {
                if (!f.param_class_names[i] || !f.params || !f.params[i]) continue;
                ClassInfo* ci = ClassByName(cx, f.param_class_names[i]);
                Symbol* s = LookupName(cx, f.params[i]);
                if (ci && s) s->class_node = ci->node;
            }
        }
        ForEachAstChild(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); });
        return;
    }
    case AST_VAR_DECL:
    case AST_CONST_DECL: {
        const char* name = node->kind == AST_VAR_DECL ? node->var_decl.name : node->const_decl.name;
        u32 declared = node->kind == AST_VAR_DECL ? node->var_decl.declared_type : node->const_decl.declared_type;
        if (declared != 0)
            if (Symbol* s = LookupName(cx, name)) s->declared_type = declared;
        ForEachAstChild(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); });
        return;
    }
    case AST_BLOCK:
    case AST_FOR: {
        ScopeGuard g(cx, node);
        ForEachAstChild(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); });
        return;
    }
    case AST_CLASS: {
        ScopeGuard g(cx, node);
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) ResolveDeclaredTypes(cx, c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) ResolveDeclaredTypes(cx, c.fields[i]);
        return;
    }
    default: ForEachAstChild(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); }); return;
    }
}

}  // namespace tarvik::analysis
