// Pass 9: the class field rule. A method may assign only the instance fields its class (or a base
// class) declares.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

namespace tarvik::analysis {

namespace {

bool FieldDeclared(ClassInfo* ci, const char* name) {
    for (const char* f : ci->field_names)
        if (strcmp(f, name) == 0) return true;
    return false;
}

void CheckUndeclaredFields(Context* cx, AstNode* node, ClassInfo* ci) {
    if (!node) return;
    if (node->kind == AST_ASSIGN) {
        AstNode* t = node->assign.target;
        if (t && t->kind == AST_PROPERTY && IsIdent(t->property.object, "this") && IsStringKey(t->property.key) &&
            !FieldDeclared(ci, t->property.key->literal.text))
            cx->diagnostics->Error(node, DIAG_UNDECLARED_FIELD,
                                   "Instance field 'this.%s' is not declared in class '%s'. Declare it with var/let "
                                   "in the class body.\n",
                                   t->property.key->literal.text, ci->name);
    }
    ForEachAstChild(node, [&](AstNode* ch) { CheckUndeclaredFields(cx, ch, ci); });
}

}  // namespace

void RunCustomRules(Context* cx) {
    for (auto& cp : cx->classes) {
        ClassInfo* ci = cp.get();
        if (ci->broken) continue;
        auto& c = ci->node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) {
            AstNode* m = c.methods[i];
            if (m && m->kind == AST_FUNCTION && !m->function.is_static) CheckUndeclaredFields(cx, m->function.body, ci);
        }
    }
}

}  // namespace tarvik::analysis
