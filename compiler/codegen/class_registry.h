// The compiler's two views of the program's classes: the registry (one row per top-level
// class, with its flattened instance field names, own fields first, then the base's) and the
// class context (the one class whose methods are being compiled). Both belong to the
// CodegenState of one compilation (codegen.h).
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

struct ClassRegistry {
    ClassRegistryEntry* rows = nullptr;  // owned
    i32 count = 0;
};

struct CodegenState;

void BuildClassRegistry(CodegenState* cg, AstNode* root);
void FreeClassRegistry(CodegenState* cg);
void ResolveClassFields(CodegenState* cg, ClassRegistryEntry* row);
void EnterClassContext(CodegenState* cg, AstNode* class_node);
// Frees the context's arrays and clears it.
void ClearClassContext(CodegenState* cg);

i32 IsClassName(CodegenState* cg, const char* name);
i32 IsClassField(CodegenState* cg, const char* name);
i32 IsClassMethod(CodegenState* cg, const char* name);
u32 FindFieldType(CodegenState* cg, const char* name);
AstNode* FindMethod(CodegenState* cg, const char* name);
i32 GetInstanceMethodArity(CodegenState* cg, const char* name, u32* count);
u32 FindInheritedFieldType(CodegenState* cg, const char* class_name, const char* field_name);
AstNode* FindInheritedMethod(CodegenState* cg, const char* class_name, const char* method_name);
AstNode* FindClassMethodDecl(CodegenState* cg, const char* class_name, const char* method_name);

}  // namespace tarvik
