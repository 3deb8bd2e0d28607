#include "compiler/codegen/class_registry.h"

#include <cstring>

#include "compiler/codegen/codegen.h"
#include "compiler/front/ast.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

bool SameName(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

ClassRegistryEntry* FindRow(CodegenState* cg, const char* name) {
    if (!name) return nullptr;
    for (i32 i = 0; i < cg->classes.count; i++)
        if (SameName(cg->classes.rows[i].name, name)) return &cg->classes.rows[i];
    return nullptr;
}

const char* MemberName(const AstNode* node) {
    if (!node) return nullptr;
    if (node->kind == AST_FUNCTION) return node->function.name;
    if (node->kind == AST_CONST_DECL) return node->const_decl.name;
    if (node->kind == AST_VAR_DECL) return node->var_decl.name;
    return nullptr;
}

u32 FieldMask(const AstNode* field) {
    if (field->kind == AST_VAR_DECL && field->var_decl.declared_type) return field->var_decl.declared_type;
    if (field->kind == AST_CONST_DECL && field->const_decl.declared_type) return field->const_decl.declared_type;
    return field->inferred_type;
}

}  // namespace

void FreeClassRegistry(CodegenState* cg) {
    for (i32 i = 0; i < cg->classes.count; i++) counted_free(cg->classes.rows[i].field_names);
    counted_free(cg->classes.rows);
    cg->classes.rows = nullptr;
    cg->classes.count = 0;
    cg->class_context.row = nullptr;
}

void BuildClassRegistry(CodegenState* cg, AstNode* root) {
    FreeClassRegistry(cg);
    if (!root || root->kind != AST_BLOCK) return;
    i32 n = 0;
    for (u32 i = 0; i < root->block.count; i++)
        if (root->block.statements[i] && root->block.statements[i]->kind == AST_CLASS) n++;
    if (n == 0) return;
    cg->classes.rows = static_cast<ClassRegistryEntry*>(counted_calloc(i64(n) * i64(sizeof(ClassRegistryEntry))));
    if (!cg->classes.rows) return;
    for (u32 i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (!s || s->kind != AST_CLASS) continue;
        ClassRegistryEntry* row = &cg->classes.rows[cg->classes.count++];
        row->name = s->class_decl.name;
        row->base_name = s->class_decl.base_name;
        row->class_node = s;
    }
    for (i32 i = 0; i < cg->classes.count; i++) ResolveClassFields(cg, &cg->classes.rows[i]);
}

void ResolveClassFields(CodegenState* cg, ClassRegistryEntry* row) {
    if (row->resolved || row->resolving) return;
    row->resolving = 1;
    const AstNode* c = row->class_node;
    i32 own = c ? i32(c->class_decl.field_count) : 0;
    const char** names = nullptr;
    if (own > 0) {
        names = static_cast<const char**>(counted_calloc(i64(own) * i64(sizeof(char*))));
        if (names)
            for (i32 i = 0; i < own; i++) names[i] = MemberName(c->class_decl.fields[i]);
    }
    row->field_names = names;
    row->field_count = names ? own : 0;
    row->base_missing = 0;
    if (row->base_name) {
        ClassRegistryEntry* base = FindRow(cg, row->base_name);
        if (!base) {
            row->base_missing = 1;
        } else {
            ResolveClassFields(cg, base);
            // A base met again while it is still being resolved (a cycle) adds nothing.
            if (!base->resolving) {
                row->base_missing = base->base_missing;
                if (base->field_count > 0) {
                    i32 total = row->field_count + base->field_count;
                    void* grown = counted_realloc(row->field_names, i64(total) * i64(sizeof(char*)));
                    if (grown) {
                        row->field_names = static_cast<const char**>(grown);
                        for (i32 i = 0; i < base->field_count; i++)
                            row->field_names[row->field_count + i] = base->field_names[i];
                        row->field_count = total;
                    }
                }
            }
        }
    }
    row->resolved = 1;
    row->resolving = 0;
}

void ClearClassContext(CodegenState* cg) {
    counted_free(cg->class_context.field_names);
    counted_free(cg->class_context.field_nodes);
    counted_free(cg->class_context.method_names);
    counted_free(cg->class_context.method_nodes);
    memset(&cg->class_context, 0, sizeof cg->class_context);
}

void EnterClassContext(CodegenState* cg, AstNode* node) {
    ClassContext& cc = cg->class_context;
    cc.class_name = node->class_decl.name;
    cc.row = FindRow(cg, cc.class_name);
    cc.field_count = i32(node->class_decl.field_count);
    cc.field_names = nullptr;
    cc.field_nodes = nullptr;
    if (cc.field_count > 0) {
        cc.field_names = static_cast<const char**>(counted_calloc(i64(cc.field_count) * i64(sizeof(char*))));
        cc.field_nodes = static_cast<AstNode**>(counted_calloc(i64(cc.field_count) * i64(sizeof(AstNode*))));
        if (!cc.field_names || !cc.field_nodes) {
            cc.field_count = 0;
        } else {
            for (i32 i = 0; i < cc.field_count; i++) {
                cc.field_nodes[i] = node->class_decl.fields[i];
                cc.field_names[i] = MemberName(node->class_decl.fields[i]);
            }
        }
    }
    cc.method_count = i32(node->class_decl.method_count);
    cc.method_names = nullptr;
    cc.method_nodes = nullptr;
    if (cc.method_count > 0) {
        cc.method_names = static_cast<const char**>(counted_calloc(i64(cc.method_count) * i64(sizeof(char*))));
        cc.method_nodes = static_cast<AstNode**>(counted_calloc(i64(cc.method_count) * i64(sizeof(AstNode*))));
        if (!cc.method_names || !cc.method_nodes) {
            cc.method_count = 0;
        } else {
            for (i32 i = 0; i < cc.method_count; i++) {
                cc.method_nodes[i] = node->class_decl.methods[i];
                cc.method_names[i] = MemberName(node->class_decl.methods[i]);
            }
        }
    }
}

i32 IsClassName(CodegenState* cg, const char* name) { return FindRow(cg, name) ? 1 : 0; }

i32 IsClassField(CodegenState* cg, const char* name) {
    if (!name) return 0;
    for (i32 i = 0; i < cg->class_context.field_count; i++)
        if (SameName(cg->class_context.field_names[i], name)) return 1;
    return 0;
}

i32 IsClassMethod(CodegenState* cg, const char* name) {
    if (!name) return 0;
    for (i32 i = 0; i < cg->class_context.method_count; i++)
        if (SameName(cg->class_context.method_names[i], name)) return 1;
    return 0;
}

u32 FindFieldType(CodegenState* cg, const char* name) {
    if (!name) return 0;
    for (i32 i = 0; i < cg->class_context.field_count; i++)
        if (SameName(cg->class_context.field_names[i], name)) return FieldMask(cg->class_context.field_nodes[i]);
    return 0;
}

AstNode* FindMethod(CodegenState* cg, const char* name) {
    if (!name) return nullptr;
    for (i32 i = 0; i < cg->class_context.method_count; i++)
        if (SameName(cg->class_context.method_names[i], name)) return cg->class_context.method_nodes[i];
    return nullptr;
}

i32 GetInstanceMethodArity(CodegenState* cg, const char* name, u32* count) {
    if (!name) return 0;
    for (i32 i = 0; i < cg->class_context.method_count; i++) {
        AstNode* m = cg->class_context.method_nodes[i];
        if (m && m->kind == AST_FUNCTION && !m->function.is_static && SameName(m->function.name, name)) {
            if (count) *count = m->function.param_count;
            return 1;
        }
    }
    return 0;
}

namespace {

// Walks the chain from class_name, at most 64 classes; calls visit on each class node until it
// reports a find.
template <typename Visit>
bool WalkChain(CodegenState* cg, const char* class_name, Visit visit) {
    const char* current = class_name;
    for (int examined = 0; examined < 64 && current; examined++) {
        ClassRegistryEntry* row = FindRow(cg, current);
        if (!row || !row->class_node) return false;
        if (visit(row->class_node)) return true;
        current = row->base_name;
    }
    return false;
}

}  // namespace

u32 FindInheritedFieldType(CodegenState* cg, const char* class_name, const char* field_name) {
    if (!class_name || !field_name) return 0;
    u32 result = 0;
    WalkChain(cg, class_name, [&](AstNode* c) {
        for (u32 i = 0; i < c->class_decl.field_count; i++) {
            AstNode* f = c->class_decl.fields[i];
            if (SameName(MemberName(f), field_name)) {
                result = FieldMask(f);
                return true;
            }
        }
        return false;
    });
    return result;
}

AstNode* FindInheritedMethod(CodegenState* cg, const char* class_name, const char* method_name) {
    if (!class_name || !method_name) return nullptr;
    AstNode* result = nullptr;
    WalkChain(cg, class_name, [&](AstNode* c) {
        for (u32 i = 0; i < c->class_decl.method_count; i++) {
            AstNode* m = c->class_decl.methods[i];
            if (SameName(MemberName(m), method_name)) {
                result = m;
                return true;
            }
        }
        return false;
    });
    return result;
}

AstNode* FindClassMethodDecl(CodegenState* cg, const char* class_name, const char* method_name) {
    AstNode* root = cg->root;
    if (!root || root->kind != AST_BLOCK || !class_name || !method_name) return nullptr;
    for (u32 i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (!s || s->kind != AST_CLASS || !SameName(s->class_decl.name, class_name)) continue;
        for (u32 k = 0; k < s->class_decl.method_count; k++) {
            AstNode* m = s->class_decl.methods[k];
            if (m && m->kind == AST_FUNCTION && SameName(m->function.name, method_name)) return m;
        }
    }
    return nullptr;
}

}  // namespace tarvik
