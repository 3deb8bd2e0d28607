// Pass 2, second half: the class rules. Base classes are resolved, inheritance cycles found, each
// class's flattened field and method lists built with override checks, and parameter class
// annotations bound to the classes they name.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

namespace tarvik::analysis {

namespace {

void ResolveBaseClasses(Context* cx, AstNode* node) {
    if (!node) return;
    if (node->kind == AST_CLASS && node->class_decl.base_name) {
        Scope* s = ScopeOf(cx, node);
        Scope* from = s && s->parent ? s->parent : cx->global;
        u64 h = NameHash(node->class_decl.base_name);
        Symbol* found = nullptr;
        for (Scope* q = from; q && !found; q = q->parent) found = q->Find(h);
        if (found)
            found->reads++;
        else
            cx->diagnostics->Error(node, DIAG_UNDEFINED_SYMBOL, "Base class '%s' not found.\n",
                                   node->class_decl.base_name);
    }
    ForEachAstChild(node, [&](AstNode* ch) { ResolveBaseClasses(cx, ch); });
}

void CollectClassInfos(Context* cx, AstNode* node) {
    if (!node) return;
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        if (c.name) {
            auto info = std::make_unique<ClassInfo>();
            info->name = c.name;
            info->base = c.base_name;
            info->node = node;
            cx->classes.push_back(std::move(info));
        }
        for (u32 i = 0; i < c.method_count; ++i) CollectClassInfos(cx, c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) CollectClassInfos(cx, c.fields[i]);
        return;
    }
    ForEachAstChild(node, [&](AstNode* ch) { CollectClassInfos(cx, ch); });
}

void CheckOverrides(Context* cx, ClassInfo* k) {
    if (k->done || k->visiting) return;
    k->visiting = 1;
    auto& c = k->node->class_decl;
    for (u32 i = 0; i < c.field_count; ++i) {
        AstNode* f = c.fields[i];
        if (f && f->kind == AST_VAR_DECL && f->var_decl.name) k->field_names.push_back(f->var_decl.name);
    }
    for (u32 i = 0; i < c.method_count; ++i) {
        AstNode* m = c.methods[i];
        if (!m) continue;
        if (m->kind == AST_CONST_DECL && m->const_decl.name) k->field_names.push_back(m->const_decl.name);
        if (m->kind == AST_FUNCTION && m->function.name) k->methods.push_back(m);
    }
    if (!k->base) {
        k->done = 1;
        return;
    }
    ClassInfo* base = ClassByName(cx, k->base);
    if (!base) {
        k->broken = 1;
        k->done = 1;
        return;
    }
    CheckOverrides(cx, base);
    k->broken |= base->broken;
    for (const char* n : base->field_names) k->field_names.push_back(n);
    for (AstNode* m : base->methods) {
        AstNode* own = nullptr;
        for (AstNode* mine : k->methods)
            if (strcmp(mine->function.name, m->function.name) == 0) {
                own = mine;
                break;
            }
        if (own) {
            if (strcmp(m->function.name, "Constructor") != 0 && own->function.param_count != m->function.param_count)
                cx->diagnostics->Warning(own, DIAG_OVERRIDE_MISMATCH,
                                         "'%s.%s' takes %d parameter(s) but overrides '%s.%s' which takes %d.\n",
                                         k->name, m->function.name, int(own->function.param_count), base->name,
                                         m->function.name, int(m->function.param_count));
        } else {
            k->methods.push_back(m);
        }
    }
    k->done = 1;
}

void ResolveParamClasses(Context* cx, AstNode* node) {
    if (!node) return;
    if (node->kind == AST_FUNCTION && node->function.param_class_names) {
        auto& f = node->function;
        for (u32 i = 0; i < f.param_count; ++i) {
            char*& cname = f.param_class_names[i];
            if (!cname) continue;
            if (ClassByName(cx, cname)) {
                if (f.param_types) f.param_types[i] = T_INSTANCE | (f.param_types[i] & T_OPTIONAL);
            } else {
                AstFree(cname);
                cname = nullptr;
            }
        }
    }
    ForEachAstChild(node, [&](AstNode* ch) { ResolveParamClasses(cx, ch); });
}

}  // namespace

void ClassRules(Context* cx) {
    ResolveBaseClasses(cx, cx->root);
    CollectClassInfos(cx, cx->root);
    if (cx->classes.empty()) return;
    const size_t n = cx->classes.size();
    for (auto& kp : cx->classes) {
        ClassInfo* k = kp.get();
        if (!k->base) continue;
        ClassInfo* b = ClassByName(cx, k->base);
        for (size_t steps = 0; b && steps <= n; ++steps) {
            if (b == k) {
                cx->diagnostics->Error(k->node, DIAG_CIRCULAR_INHERITANCE,
                                       "Class '%s' is part of a circular inheritance chain.\n", k->name);
                k->broken = 1;
                k->done = 1;
                break;
            }
            if (!b->base) break;
            b = ClassByName(cx, b->base);
        }
    }
    for (auto& k : cx->classes) CheckOverrides(cx, k.get());
    ResolveParamClasses(cx, cx->root);
    // Inherited brokenness of classes whose ancestor was marked broken later in the array.
    for (size_t round = 0; round < n; ++round)
        for (auto& k : cx->classes)
            if (!k->broken && k->base)
                if (ClassInfo* b = ClassByName(cx, k->base); b && b->broken) k->broken = 1;
}

}  // namespace tarvik::analysis
