// The compiler's two views of the program's classes: the registry (one row per top-level
// class, with its flattened instance field names, own fields first, then the base's) and the
// class context (the one class whose methods are being compiled). Both are process-wide:
// compilation is not re-entrant.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct AstNode;

struct ClassRegistryEntry {
    const char* name;       // borrowed from the class node
    const char* base_name;  // borrowed; null without a base
    AstNode* class_node;    // borrowed
    const char** field_names;  // owned array of borrowed texts
    i32 field_count;
    u32 base_missing;       // 1 when a class in the base chain has no row
    u32 resolved;
    u32 resolving;
};

struct ClassContext {
    const char* class_name;
    ClassRegistryEntry* row;
    const char** field_names;
    AstNode** field_nodes;
    i32 field_count;
    const char** method_names;
    AstNode** method_nodes;
    i32 method_count;
};

extern ClassRegistryEntry* class_registry;
extern i32 class_registry_count;
extern ClassContext class_context;
// The program's root block, kept for the compilation (FindClassMethodDecl, calls).
extern AstNode* codegen_root;

void BuildClassRegistry(AstNode* root);
void FreeClassRegistry();
void ResolveClassFields(ClassRegistryEntry* row);
void EnterClassContext(AstNode* class_node);
// Frees the context's arrays and clears it.
void ClearClassContext();

i32 IsClassName(const char* name);
i32 IsClassField(const char* name);
i32 IsClassMethod(const char* name);
u32 FindFieldType(const char* name);
AstNode* FindMethod(const char* name);
i32 GetInstanceMethodArity(const char* name, u32* count);
u32 FindInheritedFieldType(const char* class_name, const char* field_name);
AstNode* FindInheritedMethod(const char* class_name, const char* method_name);
AstNode* FindClassMethodDecl(const char* class_name, const char* method_name);

}  // namespace tarvik
