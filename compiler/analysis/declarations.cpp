// Pass 2: declarations. The built-in names, then every declaration of the program into the scope
// that holds it, with redeclaration and shadowing reports.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

#include "runtime/natives/registry.h"
#include "runtime/seams.h"

namespace tarvik::analysis {

namespace {

Symbol* DeclareSymbol(Context* cx, Scope* scope, AstNode* node, const char* name, u32 is_const, u32 is_function,
                      u32 is_parameter) {
    if (!name) return nullptr;
    u64 h = NameHash(name);
    if (scope->Find(h)) {
        cx->diagnostics->Error(node, DIAG_REDECLARATION, "Redeclaration of '%s'.\n", name);
        return nullptr;
    }
    if (!is_parameter) {
        for (Scope* s = scope->parent; s; s = s->parent) {
            if (Symbol* other = s->Find(h)) {
                if (!other->is_builtin)
                    cx->diagnostics->Warning(node, DIAG_SHADOWED_VARIABLE, "'%s' shadows declaration at line %d.\n",
                                             name, int(other->line));
                break;
            }
        }
    }
    auto sym = std::make_unique<Symbol>();
    sym->node = node;
    sym->name = name;
    sym->hash = h;
    sym->line = node ? node->line : 0;
    sym->column = node ? node->column : 0;
    sym->scope_id = scope->id;
    sym->is_const = is_const;
    sym->is_function = is_function;
    sym->is_parameter = is_parameter;
    Symbol* raw = sym.get();
    cx->symbol_store.push_back(std::move(sym));
    if (node) cx->declared_by.emplace(node, raw);
    scope->symbols[h] = raw;
    scope->order.push_back(raw);
    return raw;
}

struct BuiltinFunctionRow {
    const char* name;
    u32 result;
    u32 params;
};

// The built-in global functions the code generator turns into conversion and test
// instructions. "char" stands beside the integer conversions: the compiler accepts it, so the
// analyzer must too.
const BuiltinFunctionRow BUILTIN_FUNCTIONS[] = {
    {"len", T_INT, 1},     {"str", T_STRING, 1},  {"type", T_STRING, 1}, {"int", T_INT, 1},
    {"float", T_FLOAT, 1}, {"u8", T_INT, 1},      {"i8", T_INT, 1},      {"u16", T_INT, 1},
    {"i16", T_INT, 1},     {"u32", T_INT, 1},     {"i32", T_INT, 1},     {"u64", T_INT, 1},
    {"i64", T_INT, 1},     {"is_nil", T_BOOL, 1}, {"is_array", T_BOOL, 1}, {"is_object", T_BOOL, 1},
    {"char", T_CHAR, 1},
};

}  // namespace

void DeclareBuiltins(Context* cx) {
    auto mark = [](Symbol* s) {
        if (!s) return;
        s->is_builtin = 1;
        s->writes = 1;
    };
    for (u32 m = 0; m < BUILTIN_MODULE_COUNT; ++m) {
        const NativeModule* mod = builtin_module(m);
        if (!mod || !mod->name) continue;
        Symbol* s = DeclareSymbol(cx, cx->global, cx->root, mod->name, 1, 0, 0);
        if (s) s->declared_type = T_MODULE;
        mark(s);
    }
    if (Symbol* s = DeclareSymbol(cx, cx->global, cx->root, "super", 1, 1, 0)) {
        s->declared_type = T_BUILTIN;
        s->param_count = 0xFFFFFFFF;
        s->return_type = 0;
        s->param_types[0] = T_ANY;
        mark(s);
    }
    for (const BuiltinFunctionRow& row : BUILTIN_FUNCTIONS) {
        Symbol* s = DeclareSymbol(cx, cx->global, cx->root, row.name, 1, 1, 0);
        if (!s) continue;
        s->declared_type = T_BUILTIN;
        s->param_count = row.params;
        s->return_type = row.result;
        s->param_types[0] = T_ANY;
        mark(s);
    }
    for (const char* name : {"IGfx", "Exception"}) {
        Symbol* s = DeclareSymbol(cx, cx->global, cx->root, name, 1, 0, 0);
        if (!s) continue;
        s->declared_type = T_CLASS;
        s->inferred_type = T_CLASS;
        s->param_count = 0;
        s->return_type = T_UNKNOWN;
        mark(s);
    }
}

namespace {

// Where a loop or catch variable goes: the body's own scope, else the current one (where an
// existing name is silently reused).
void DeclareLoopVariable(Context* cx, AstNode* node, AstNode* body, const char* name, u32 is_const, u32 type) {
    if (!name || !*name) return;
    Scope* target = ScopeOf(cx, body);
    Symbol* s = nullptr;
    if (target) {
        s = DeclareSymbol(cx, target, node, name, is_const, 0, 0);
    } else {
        if (cx->current->Find(NameHash(name))) return;
        s = DeclareSymbol(cx, cx->current, node, name, is_const, 0, 0);
    }
    if (s) {
        s->writes = 1;
        s->declared_type = type;
    }
}

void DeclareChildren(Context* cx, AstNode* node) {
    ForEachAstChild(node, [&](AstNode* ch) { DeclareGlobals(cx, ch); });
}

// let and global (global declarations go to the global scope).
void DeclareVariable(Context* cx, AstNode* node) {
    auto& v = node->var_decl;
    Scope* target = cx->current;
    if (v.is_global) {
        target = cx->global;
        if (Symbol* existing = cx->global->Find(NameHash(v.name)))
            cx->diagnostics->Warning(node, DIAG_SHADOWED_VARIABLE,
                                     "'global %s' shadows an existing global declared at line %d.\n", v.name,
                                     int(existing->line));
    }
    Symbol* s = DeclareSymbol(cx, target, node, v.name, 0, 0, 0);
    if (!s) return;
    if (v.initializer) {
        s->writes++;
        DeclareGlobals(cx, v.initializer);
    }
}

void DeclareConst(Context* cx, AstNode* node) {
    auto& c = node->const_decl;
    Symbol* s = DeclareSymbol(cx, cx->current, node, c.name, 1, 0, 0);
    if (!s) return;
    if (c.initializer) {
        s->writes++;
        DeclareGlobals(cx, c.initializer);
    } else {
        cx->diagnostics->Error(node, DIAG_INVALID_CONTROL_FLOW, "const '%s' must have an initializer.\n", c.name);
    }
}

// A named function with its parameter and return types; its parameters in its own scope.
void DeclareFunction(Context* cx, AstNode* node) {
    auto& f = node->function;
    if (f.name) {
        u32 count = f.param_count;
        if (count > MAX_PARAMS) {
            cx->diagnostics->Error(node, DIAG_ARG_COUNT, "Function '%s' has %d parameters; the maximum is %d.\n",
                                   f.name, int(count), int(MAX_PARAMS));
            count = MAX_PARAMS;
        }
        if (Symbol* s = DeclareSymbol(cx, cx->current, node, f.name, 0, 1, 0)) {
            s->declared_type = T_FUNCTION;
            s->writes = 1;
            s->is_async = f.is_async;
            s->param_count = count;
            for (u32 i = 0; i < count; ++i) s->param_types[i] = f.param_types ? f.param_types[i] : T_ANY;
            s->return_type = f.return_type;
        }
    }
    ScopeGuard g(cx, node);
    for (u32 i = 0; i < f.param_count; ++i) {
        const char* pname = f.params ? f.params[i] : nullptr;
        if (!pname) continue;
        if (Symbol* p = DeclareSymbol(cx, cx->current, node, pname, 0, 0, 1)) {
            p->writes = 1;
            if (f.param_types) p->declared_type = f.param_types[i];
        }
    }
    DeclareChildren(cx, node);
}

void DeclareClass(Context* cx, AstNode* node) {
    auto& c = node->class_decl;
    if (Symbol* s = DeclareSymbol(cx, cx->current, node, c.name, 0, 0, 0)) {
        s->declared_type = T_CLASS;
        s->writes = 1;
    }
    ScopeGuard g(cx, node);
    for (u32 i = 0; i < c.method_count; ++i) DeclareGlobals(cx, c.methods[i]);
    for (u32 i = 0; i < c.field_count; ++i) DeclareGlobals(cx, c.fields[i]);
}

// Exported names must be declared; they count as read.
void MarkExports(Context* cx, AstNode* node) {
    auto& e = node->export_decl;
    for (u32 i = 0; i < e.count; ++i) {
        const char* name = e.local_names ? e.local_names[i] : nullptr;
        if (!name) continue;
        if (Symbol* s = LookupName(cx, name)) {
            cx->has_exports = 1;
            s->is_exported = 1;
            s->reads++;
        } else {
            cx->diagnostics->Error(node, DIAG_UNDEFINED_SYMBOL, "Exported symbol '%s' is not declared.\n", name);
        }
    }
}

// Each imported name takes the statement's declared type; where that says nothing, the type
// the module's own export carries (when the module can be found now).
void DeclareImports(Context* cx, AstNode* node) {
    // Each imported name takes the statement's declared type; where that says nothing, the
    // type the module's own export carries (when the module can be found now).
    auto& im = node->import_decl;
    ImportedExport* exports = nullptr;
    u32 export_count = 0;
    if (im.module_name) export_count = seams.modules.import_exports(im.module_name, &exports);
    for (u32 i = 0; i < im.count; ++i) {
        const char* alias = im.aliases ? im.aliases[i] : nullptr;
        const char* local = alias && alias[0] ? alias : im.names[i];
        if (!local) continue;
        u32 type = im.types ? im.types[i] : T_UNKNOWN;
        if ((type == T_UNKNOWN || type == 0 || type == 0xFFFFFFFFu) && export_count > 0 && im.names[i]) {
            for (u32 k = 0; k < export_count; ++k) {
                if (exports[k].name && strcmp(exports[k].name, im.names[i]) == 0 && exports[k].type != 0) {
                    type = exports[k].type;
                    break;
                }
            }
        }
        if (type == 0) type = T_UNKNOWN;
        if (Symbol* s = DeclareSymbol(cx, cx->current, node, local, 1, 0, 0)) {
            s->declared_type = type;
            s->inferred_type = type;
            s->writes = 1;
            if (type != T_ANY && (type & T_CALLABLE) && !(type & T_UNKNOWN)) s->is_function = 1;
        }
    }
    free_imported_exports(exports, export_count);
}

}  // namespace

void DeclareGlobals(Context* cx, AstNode* node) {
    if (!node) return;
    switch (node->kind) {
    case AST_VAR_DECL: DeclareVariable(cx, node); return;
    case AST_CONST_DECL: DeclareConst(cx, node); return;
    case AST_FUNCTION: DeclareFunction(cx, node); return;
    case AST_CLASS: DeclareClass(cx, node); return;
    case AST_ENUM: {
        if (Symbol* s = DeclareSymbol(cx, cx->current, node, node->enum_decl.name, 0, 0, 0)) {
            s->declared_type = T_OBJECT;
            s->writes = 1;
        }
        return;
    }
    case AST_BLOCK:
    case AST_FOR: {
        ScopeGuard g(cx, node);
        DeclareChildren(cx, node);
        return;
    }
    case AST_FOREACH: {
        auto& fe = node->foreach_stmt;
        DeclareGlobals(cx, fe.iterable);
        DeclareLoopVariable(cx, node, fe.body, fe.first_name, 1, 0);
        DeclareLoopVariable(cx, node, fe.body, fe.second_name, 1, 0);
        DeclareGlobals(cx, fe.body);
        return;
    }
    case AST_ITER: {
        auto& it = node->iter;
        DeclareGlobals(cx, it.from);
        DeclareGlobals(cx, it.to);
        DeclareLoopVariable(cx, node, it.body, it.var_name, 1, T_INT);
        DeclareGlobals(cx, it.body);
        return;
    }
    case AST_TRY: {
        auto& t = node->try_stmt;
        DeclareGlobals(cx, t.try_body);
        if (t.catch_body) {
            if (t.catch_var) DeclareLoopVariable(cx, node, t.catch_body, t.catch_var, 0, T_INSTANCE);
            DeclareGlobals(cx, t.catch_body);
        }
        DeclareGlobals(cx, t.finally_body);
        return;
    }
    case AST_EXPORT: MarkExports(cx, node); return;
    case AST_IMPORT: DeclareImports(cx, node); return;
    default: DeclareChildren(cx, node); return;
    }
}

}  // namespace tarvik::analysis
