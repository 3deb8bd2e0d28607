// The analyzer's passes. One AnalyzerContext lives for one AnalyzeProgram call: the scope tree
// (pass 1), the symbols declared into it (pass 2), the class summaries (pass 2), and the walk
// flags the later passes share.
#include "compiler/analysis/analyzer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/driver.h"
#include "compiler/analysis/jit_eligibility.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literal.h"
#include "runtime/errors/diag.h"
#include "runtime/natives/registry.h"
#include "runtime/seams.h"
#include "runtime/semantics/convert.h"
#include "runtime/text/hash.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

constexpr u32 T_NIL = 0x1, T_CHAR = 0x2, T_FLOAT = 0x4, T_INT = 0x8, T_STRING = 0x10, T_OBJECT = 0x20,
              T_ARRAY = 0x40, T_BOOL = 0x80, T_BLOCK = 0x100, T_FUNCTION = 0x10000, T_BUILTIN = 0x20000,
              T_MODULE = 0x40000, T_BOUND = 0x100000, T_FIBER = 0x400000, T_FFI = 0x800000,
              T_CLASS = 0x1000000, T_INSTANCE = 0x2000000;
constexpr u32 T_UNKNOWN = ATYPE_UNKNOWN, T_OPTIONAL = ATYPE_OPTIONAL, T_ANY = ATYPE_ANY;
constexpr u32 T_CALLABLE = 0x930000;   // function, builtin, bound method, FFI function
constexpr u32 T_REFERENCE = 0x7F70170;  // where a nil value may go
constexpr u32 MAX_PARAMS = 16;
constexpr u32 MAX_FUNCTION_NESTING = 64;

struct Scope;

struct Symbol {
    AstNode* node = nullptr;
    const char* name = nullptr;
    u64 hash = 0;
    u32 line = 0, column = 0;
    AstNode* class_node = nullptr;
    u32 scope_id = 0;
    u32 is_const = 0, is_function = 0, is_parameter = 0, is_builtin = 0, is_async = 0, is_exported = 0;
    u32 declared_type = 0, inferred_type = 0;
    u32 param_count = 0;
    u32 return_type = 0;
    u32 param_types[MAX_PARAMS] = {};
    u32 reads = 0, writes = 0;
};

struct Scope {
    std::unordered_map<u64, Symbol*> symbols;
    std::vector<Symbol*> order;  // table order: declaration order
    Scope* parent = nullptr;
    u32 id = 0;
    u32 is_class = 0;
    Symbol* Find(u64 h) const {
        auto it = symbols.find(h);
        return it == symbols.end() ? nullptr : it->second;
    }
};

struct ClassInfo {
    const char* name = nullptr;
    const char* base = nullptr;
    AstNode* node = nullptr;
    std::vector<const char*> field_names;
    std::vector<AstNode*> methods;
    u32 broken = 0, done = 0, visiting = 0;
};

struct FlowResult {
    u32 entered, falls_through, returns, throws, breaks, continues;
};

struct Context {
    AstNode* root = nullptr;
    std::vector<std::unique_ptr<ClassInfo>> classes;
    std::vector<std::unique_ptr<Scope>> scopes;  // creation order; [0] is the global scope
    std::vector<std::unique_ptr<Symbol>> symbol_store;
    std::unordered_map<const AstNode*, Scope*> node_scope;
    Scope* global = nullptr;
    Scope* current = nullptr;
    u32 next_scope_id = 1;
    u32 in_function = 0, in_async = 0, in_class = 0, in_static = 0, in_loop = 0, in_switch = 0, in_finally = 0;
    AstNode* current_class = nullptr;
    u32 has_exports = 0, has_main = 0;
    u32 return_stack[MAX_FUNCTION_NESTING] = {};
    u32 return_depth = 0;
    u32 reinfer = 0;
    u64 nodes_analyzed = 0;
};

// ---- small helpers ----------------------------------------------------------------------

template <typename F>
void ForChildren(AstNode* node, F&& f) {
    VisitAstChildren(node, [](AstNode* child, void* c) { (*static_cast<F*>(c))(child); }, &f);
}

u64 NameHash(const char* name) { return hash_cstring(name ? name : ""); }

u64 IdentHash(AstNode* id) {
    if (id->identifier.hash == 0) id->identifier.hash = NameHash(id->identifier.name);
    return id->identifier.hash;
}

bool IsIdent(const AstNode* n, const char* name) {
    return n && n->kind == AST_IDENTIFIER && n->identifier.name && strcmp(n->identifier.name, name) == 0;
}

bool IsThis(const AstNode* n) { return n && (n->kind == AST_THIS || IsIdent(n, "this")); }

bool IsStringKey(const AstNode* key) {
    return key && key->kind == AST_LITERAL && key->literal.type == LIT_STRING && key->literal.text;
}

bool IsEmptyBlock(const AstNode* n) { return n && n->kind == AST_BLOCK && n->block.count == 0; }

std::string TypeText(u32 mask) {
    char buf[256];
    type_mask_text(mask, buf, sizeof buf);
    return buf;
}

u32 PopCount(u32 v) { return u32(__builtin_popcount(v)); }

Scope* NewScope(Context* cx, Scope* parent, const AstNode* node, u32 is_class) {
    auto s = std::make_unique<Scope>();
    s->parent = parent;
    s->id = cx->next_scope_id++;
    s->is_class = is_class;
    Scope* raw = s.get();
    cx->scopes.push_back(std::move(s));
    if (node) cx->node_scope[node] = raw;
    return raw;
}

Scope* ScopeOf(Context* cx, const AstNode* node) {
    auto it = cx->node_scope.find(node);
    return it == cx->node_scope.end() ? nullptr : it->second;
}

// Enters the node's scope for the lifetime of the guard (no scope: unchanged).
struct ScopeGuard {
    Context* cx;
    Scope* saved;
    ScopeGuard(Context* c, const AstNode* node) : cx(c), saved(c->current) {
        if (Scope* s = ScopeOf(c, node)) c->current = s;
    }
    ~ScopeGuard() { cx->current = saved; }
};

Symbol* Lookup(Context* cx, u64 h) {
    for (Scope* s = cx->current; s; s = s->parent)
        if (Symbol* sym = s->Find(h)) return sym;
    return nullptr;
}
Symbol* LookupName(Context* cx, const char* name) { return Lookup(cx, NameHash(name)); }
Symbol* LookupIdent(Context* cx, AstNode* id) { return Lookup(cx, IdentHash(id)); }

ClassInfo* ClassByName(Context* cx, const char* name) {
    if (!name) return nullptr;
    for (auto& c : cx->classes)
        if (c->name && strcmp(c->name, name) == 0) return c.get();
    return nullptr;
}
ClassInfo* ClassByNode(Context* cx, const AstNode* node) {
    for (auto& c : cx->classes)
        if (c->node == node) return c.get();
    return nullptr;
}

// ---- pass 1: scopes ---------------------------------------------------------------------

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
            ForChildren(node, [&](AstNode* ch) { BuildScopes(cx, ch); });
        }
        cx->current = saved;
        return;
    }
    case AST_BLOCK: {
        if (node == cx->root) {
            ForChildren(node, [&](AstNode* ch) { BuildScopes(cx, ch); });
            return;
        }
        Scope* saved = cx->current;
        cx->current = NewScope(cx, saved, node, 0);
        ForChildren(node, [&](AstNode* ch) { BuildScopes(cx, ch); });
        cx->current = saved;
        return;
    }
    default: ForChildren(node, [&](AstNode* ch) { BuildScopes(cx, ch); }); return;
    }
}

// ---- pass 2: declarations ---------------------------------------------------------------

Symbol* DeclareSymbol(Context* cx, Scope* scope, AstNode* node, const char* name, u32 is_const, u32 is_function,
                      u32 is_parameter) {
    if (!name) return nullptr;
    u64 h = NameHash(name);
    if (scope->Find(h)) {
        ReportError(node, DIAG_REDECLARATION, "Redeclaration of '%s'.\n", name);
        return nullptr;
    }
    if (!is_parameter) {
        for (Scope* s = scope->parent; s; s = s->parent) {
            if (Symbol* other = s->Find(h)) {
                if (!other->is_builtin)
                    ReportWarning(node, DIAG_SHADOWED_VARIABLE, "'%s' shadows declaration at line %d.\n", name,
                                  int(other->line));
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

void DeclareGlobals(Context* cx, AstNode* node);

void DeclareChildren(Context* cx, AstNode* node) {
    ForChildren(node, [&](AstNode* ch) { DeclareGlobals(cx, ch); });
}

void DeclareGlobals(Context* cx, AstNode* node) {
    if (!node) return;
    switch (node->kind) {
    case AST_VAR_DECL: {
        auto& v = node->var_decl;
        Scope* target = cx->current;
        if (v.is_global) {
            target = cx->global;
            if (Symbol* existing = cx->global->Find(NameHash(v.name)))
                ReportWarning(node, DIAG_SHADOWED_VARIABLE,
                              "'global %s' shadows an existing global declared at line %d.\n", v.name,
                              int(existing->line));
        }
        Symbol* s = DeclareSymbol(cx, target, node, v.name, 0, 0, 0);
        if (!s) return;
        if (v.initializer) {
            s->writes++;
            DeclareGlobals(cx, v.initializer);
        }
        return;
    }
    case AST_CONST_DECL: {
        auto& c = node->const_decl;
        Symbol* s = DeclareSymbol(cx, cx->current, node, c.name, 1, 0, 0);
        if (!s) return;
        if (c.initializer) {
            s->writes++;
            DeclareGlobals(cx, c.initializer);
        } else {
            ReportError(node, DIAG_INVALID_CONTROL_FLOW, "const '%s' must have an initializer.\n", c.name);
        }
        return;
    }
    case AST_FUNCTION: {
        auto& f = node->function;
        if (f.name) {
            u32 count = f.param_count;
            if (count > MAX_PARAMS) {
                ReportError(node, DIAG_ARG_COUNT, "Function '%s' has %d parameters; the maximum is %d.\n", f.name,
                            int(count), int(MAX_PARAMS));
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
        return;
    }
    case AST_CLASS: {
        auto& c = node->class_decl;
        if (Symbol* s = DeclareSymbol(cx, cx->current, node, c.name, 0, 0, 0)) {
            s->declared_type = T_CLASS;
            s->writes = 1;
        }
        ScopeGuard g(cx, node);
        for (u32 i = 0; i < c.method_count; ++i) DeclareGlobals(cx, c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) DeclareGlobals(cx, c.fields[i]);
        return;
    }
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
    case AST_EXPORT: {
        auto& e = node->export_decl;
        for (u32 i = 0; i < e.count; ++i) {
            const char* name = e.local_names ? e.local_names[i] : nullptr;
            if (!name) continue;
            if (Symbol* s = LookupName(cx, name)) {
                cx->has_exports = 1;
                s->is_exported = 1;
                s->reads++;
            } else {
                ReportError(node, DIAG_UNDEFINED_SYMBOL, "Exported symbol '%s' is not declared.\n", name);
            }
        }
        return;
    }
    case AST_IMPORT: {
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
        return;
    }
    default: DeclareChildren(cx, node); return;
    }
}

// ---- pass 2: classes --------------------------------------------------------------------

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
            ReportError(node, DIAG_UNDEFINED_SYMBOL, "Base class '%s' not found.\n", node->class_decl.base_name);
    }
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) ResolveBaseClasses(cx, c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) ResolveBaseClasses(cx, c.fields[i]);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { ResolveBaseClasses(cx, ch); });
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
    ForChildren(node, [&](AstNode* ch) { CollectClassInfos(cx, ch); });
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
                ReportWarning(own, DIAG_OVERRIDE_MISMATCH,
                              "'%s.%s' takes %d parameter(s) but overrides '%s.%s' which takes %d.\n", k->name,
                              m->function.name, int(own->function.param_count), base->name, m->function.name,
                              int(m->function.param_count));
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
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) ResolveParamClasses(cx, c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) ResolveParamClasses(cx, c.fields[i]);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { ResolveParamClasses(cx, ch); });
}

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
                ReportError(k->node, DIAG_CIRCULAR_INHERITANCE, "Class '%s' is part of a circular inheritance chain.\n",
                            k->name);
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

// ---- pass 3: declared types -------------------------------------------------------------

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
        ForChildren(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); });
        return;
    }
    case AST_VAR_DECL:
    case AST_CONST_DECL: {
        const char* name = node->kind == AST_VAR_DECL ? node->var_decl.name : node->const_decl.name;
        u32 declared = node->kind == AST_VAR_DECL ? node->var_decl.declared_type : node->const_decl.declared_type;
        if (declared != 0)
            if (Symbol* s = LookupName(cx, name)) s->declared_type = declared;
        ForChildren(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); });
        return;
    }
    case AST_BLOCK:
    case AST_FOR: {
        ScopeGuard g(cx, node);
        ForChildren(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); });
        return;
    }
    case AST_CLASS: {
        ScopeGuard g(cx, node);
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) ResolveDeclaredTypes(cx, c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) ResolveDeclaredTypes(cx, c.fields[i]);
        return;
    }
    default: ForChildren(node, [&](AstNode* ch) { ResolveDeclaredTypes(cx, ch); }); return;
    }
}

// ---- pass 4: control flow ---------------------------------------------------------------

void Flow(FlowResult* out, Context* cx, AstNode* s, u32 in);

// Function literals inside an expression are analysed as functions of their own.
void ScanForFunctions(Context* cx, AstNode* node) {
    if (!node) return;
    if (node->kind == AST_FUNCTION) {
        FlowResult r;
        Flow(&r, cx, node, 1);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { ScanForFunctions(cx, ch); });
}

bool ConditionCanBeFalse(const AstNode* c) {
    if (!c) return false;
    if (c->kind == AST_LITERAL) {
        if (c->literal.type == LIT_INT) {
            i64 v = 0;
            if (!ParseIntLiteral(c->literal.text, &v)) return true;
            return v == 0;
        }
        if (c->literal.type == LIT_BOOL) return !(c->literal.text && strcmp(c->literal.text, "true") == 0);
        return true;
    }
    return true;
}

void FlowStatements(Context* cx, AstNode** items, u32 count, u32 in, FlowResult* r, bool warn_unreachable) {
    u32 current = in;
    bool reported = in == 0 || !warn_unreachable;
    for (u32 i = 0; i < count; ++i) {
        AstNode* st = items[i];
        // The statements the parser adds itself (line 0, such as the closing return of a
        // script's Main) are not the user's code to report.
        if (!current && st && !reported && st->line != 0) {
            ReportWarning(st, DIAG_UNREACHABLE_CODE, "Unreachable code.\n");
            reported = true;
        }
        FlowResult sr;
        bool was = current != 0;
        Flow(&sr, cx, st, current);
        if (was) {
            current = sr.falls_through;
            r->returns |= sr.returns;
            r->throws |= sr.throws;
            r->breaks |= sr.breaks;
            r->continues |= sr.continues;
        }
    }
    r->falls_through = current;
}

void Flow(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    *r = {in, in, 0, 0, 0, 0};
    if (!s) return;
    switch (s->kind) {
    case AST_BLOCK: {
        ScopeGuard g(cx, s);
        FlowStatements(cx, s->block.statements, s->block.count, in, r, true);
        return;
    }
    case AST_RETURN:
        ScanForFunctions(cx, s->return_stmt.value);
        if (cx->in_finally)
            ReportError(s, DIAG_INVALID_CONTROL_FLOW, "Control cannot leave the body of a 'finally' clause ('return').\n");
        *r = {in, 0, 1, 0, 0, 0};
        return;
    case AST_THROW:
        ScanForFunctions(cx, s->throw_stmt.value);
        ScanForFunctions(cx, s->throw_stmt.second);
        *r = {in, 0, 0, 1, 0, 0};
        return;
    case AST_BREAK:
        if (!cx->in_loop && !cx->in_switch) {
            if (cx->in_finally)
                ReportError(s, DIAG_INVALID_CONTROL_FLOW,
                            "Control cannot leave the body of a 'finally' clause ('break').\n");
            else
                ReportError(s, DIAG_INVALID_CONTROL_FLOW, "break used outside loop/switch.\n");
        }
        *r = {in, 0, 0, 0, 1, 0};
        return;
    case AST_CONTINUE:
        if (!cx->in_loop) {
            if (cx->in_finally)
                ReportError(s, DIAG_INVALID_CONTROL_FLOW,
                            "Control cannot leave the body of a 'finally' clause ('continue').\n");
            else
                ReportError(s, DIAG_INVALID_CONTROL_FLOW, "continue used outside loop.\n");
        }
        *r = {in, 0, 0, 0, 0, 1};
        return;
    case AST_IF: {
        auto& f = s->if_stmt;
        ScanForFunctions(cx, f.condition);
        FlowResult a, b;
        Flow(&a, cx, f.then_branch, in);
        if (f.else_branch) {
            Flow(&b, cx, f.else_branch, in);
        } else {
            b = {in, in, 0, 0, 0, 0};
        }
        r->falls_through = a.falls_through || b.falls_through;
        r->returns = a.returns | b.returns;
        r->throws = a.throws | b.throws;
        r->breaks = a.breaks | b.breaks;
        r->continues = a.continues | b.continues;
        return;
    }
    case AST_WHILE:
    case AST_FOR: {
        AstNode* cond;
        AstNode* body;
        u32 saved_loop = cx->in_loop;
        ScopeGuard g(cx, s);
        if (s->kind == AST_WHILE) {
            cond = s->while_stmt.condition;
            body = s->while_stmt.body;
            ScanForFunctions(cx, cond);
        } else {
            FlowResult init;
            Flow(&init, cx, s->for_stmt.init, in);
            cond = s->for_stmt.condition;
            body = s->for_stmt.body;
            ScanForFunctions(cx, cond);
            ScanForFunctions(cx, s->for_stmt.step);
        }
        cx->in_loop = 1;
        FlowResult b;
        Flow(&b, cx, body, in);
        cx->in_loop = saved_loop;
        bool can_false = cond ? ConditionCanBeFalse(cond) : false;
        if (s->kind == AST_WHILE && !cond) can_false = true;
        r->falls_through = (b.breaks || can_false) ? in : 0;
        r->returns = b.returns;
        r->throws = b.throws;
        if (!b.breaks && !can_false && !b.returns && !b.throws)
            ReportWarning(s, DIAG_INFINITE_LOOP, "Loop never terminates (no break, return or throw).\n");
        return;
    }
    case AST_FOREACH:
    case AST_ITER: {
        u32 saved_loop = cx->in_loop;
        cx->in_loop = 1;
        AstNode* body;
        if (s->kind == AST_ITER) {
            ScanForFunctions(cx, s->iter.from);
            ScanForFunctions(cx, s->iter.to);
            body = s->iter.body;
        } else {
            ScanForFunctions(cx, s->foreach_stmt.iterable);
            body = s->foreach_stmt.body;
        }
        FlowResult b;
        Flow(&b, cx, body, in);
        cx->in_loop = saved_loop;
        *r = {in, in, b.returns, b.throws, 0, 0};
        return;
    }
    case AST_SWITCH: {
        auto& sw = s->switch_stmt;
        u32 saved = cx->in_switch;
        cx->in_switch = 1;
        ScanForFunctions(cx, sw.subject);
        bool some_exit = false;
        for (u32 i = 0; i < sw.case_count; ++i) {
            SwitchCase& c = sw.cases[i];
            for (u32 v = 0; v < c.value_count; ++v) ScanForFunctions(cx, c.values[v]);
            FlowResult cr = {in, in, 0, 0, 0, 0};
            FlowStatements(cx, c.statements, c.statement_count, in, &cr, false);
            r->returns |= cr.returns;
            r->throws |= cr.throws;
            if (cr.falls_through || cr.breaks) some_exit = true;
        }
        if (sw.default_statements && sw.default_count) {
            FlowResult dr = {in, in, 0, 0, 0, 0};
            FlowStatements(cx, sw.default_statements, sw.default_count, in, &dr, false);
            r->returns |= dr.returns;
            r->throws |= dr.throws;
            r->falls_through = (some_exit || dr.falls_through || dr.breaks) ? in : 0;
        } else {
            r->falls_through = in;
        }
        r->breaks = 0;
        r->continues = 0;
        cx->in_switch = saved;
        return;
    }
    case AST_TRY: {
        auto& t = s->try_stmt;
        FlowResult a, b;
        Flow(&a, cx, t.try_body, in);
        if (t.catch_body)
            Flow(&b, cx, t.catch_body, in);
        else
            b = {in, in, 0, 0, 0, 0};
        r->entered = a.entered;
        r->falls_through = a.falls_through || b.falls_through;
        r->returns = a.returns | b.returns;
        r->throws = a.throws | b.throws;
        r->breaks = a.breaks | b.breaks;
        r->continues = a.continues | b.continues;
        if (t.finally_body) {
            u32 sf = cx->in_finally, sl = cx->in_loop, ss = cx->in_switch;
            cx->in_finally = 1;
            cx->in_loop = 0;
            cx->in_switch = 0;
            FlowResult f;
            Flow(&f, cx, t.finally_body, in);
            cx->in_finally = sf;
            cx->in_loop = sl;
            cx->in_switch = ss;
            r->throws |= f.throws;
            if (!f.falls_through) r->falls_through = 0;
        }
        return;
    }
    case AST_FUNCTION: {
        auto& f = s->function;
        u32 sfn = cx->in_function, sa = cx->in_async, sl = cx->in_loop, ss = cx->in_switch, sf = cx->in_finally;
        cx->in_function = 1;
        cx->in_async = f.is_async;
        cx->in_loop = cx->in_switch = cx->in_finally = 0;
        {
            ScopeGuard g(cx, s);
            FlowResult b;
            Flow(&b, cx, f.body, 1);
            if (f.body && !f.is_async && f.return_type != 0 && f.return_type != T_ANY && b.falls_through)
                ReportError(s, DIAG_INVALID_RETURN,
                            "Function '%s' has a declared return type but can finish without returning a value.\n",
                            f.name ? f.name : "<anonymous>");
        }
        cx->in_function = sfn;
        cx->in_async = sa;
        cx->in_loop = sl;
        cx->in_switch = ss;
        cx->in_finally = sf;
        *r = {in, in, 0, 0, 0, 0};
        return;
    }
    case AST_CLASS: {
        u32 saved = cx->in_class;
        cx->in_class = 1;
        ScopeGuard g(cx, s);
        auto& c = s->class_decl;
        FlowResult m;
        for (u32 i = 0; i < c.method_count; ++i) Flow(&m, cx, c.methods[i], in);
        for (u32 i = 0; i < c.field_count; ++i) Flow(&m, cx, c.fields[i], in);
        cx->in_class = saved;
        *r = {in, in, 0, 0, 0, 0};
        return;
    }
    default: ScanForFunctions(cx, s); return;
    }
}

// ---- pass 5: type inference -------------------------------------------------------------

u32 NumericResultType(u32 a, u32 b) {
    if (a == T_UNKNOWN || a == T_ANY || b == T_UNKNOWN || b == T_ANY) return T_UNKNOWN;
    if ((a & T_FLOAT) || (b & T_FLOAT)) return T_FLOAT;
    if ((a & 0xA) && (b & 0xA)) return T_INT;
    return T_INT | T_FLOAT;
}

// Only char, float, int and bool bits (and at least one of them).
bool IsNumericOnly(u32 t) { return t != 0 && (t & ~u32(0x8E)) == 0; }

u32 CombineAssignType(u32 op, u32 current, u32 value) {
    switch (op) {
    case TOKEN_ASSIGN: return value;
    case TOKEN_COALESCE_ASSIGN: return value | current;
    case TOKEN_PLUS_ASSIGN:
        if (current == T_ANY || value == T_ANY) return T_UNKNOWN;
        if ((current & T_STRING) || (value & T_STRING)) return T_STRING;
        if (current == T_UNKNOWN || value == T_UNKNOWN) return T_UNKNOWN;
        // An array grows by +=, a block or an instance does what its operator does: only
        // numbers give a numeric result (the code generator takes it as evidence).
        if (!IsNumericOnly(current) || !IsNumericOnly(value)) return T_UNKNOWN;
        return NumericResultType(current, value);
    default:
        if (current == T_UNKNOWN || value == T_UNKNOWN || current == T_ANY || value == T_ANY) return T_UNKNOWN;
        if (!IsNumericOnly(current) || !IsNumericOnly(value)) return T_UNKNOWN;
        return NumericResultType(current, value);
    }
}

bool InNonStaticMethod(Context* cx) { return cx->in_class && !cx->in_static && cx->current_class && cx->in_function; }

u32 ClassFieldType(const AstNode* cls, const char* name) {
    if (!cls || !name) return 0;
    auto& c = cls->class_decl;
    for (u32 i = 0; i < c.field_count; ++i) {
        AstNode* f = c.fields[i];
        if (f && f->kind == AST_VAR_DECL && f->var_decl.name && strcmp(f->var_decl.name, name) == 0) {
            if (f->var_decl.declared_type) return f->var_decl.declared_type;
            u32 t = f->inferred_type;
            return t == T_NIL ? T_UNKNOWN : t;
        }
    }
    return 0;
}

u32 ClassMethodReturnType(const AstNode* cls, const char* name) {
    if (!cls || !name) return 0;
    auto& c = cls->class_decl;
    for (u32 i = 0; i < c.method_count; ++i) {
        AstNode* m = c.methods[i];
        if (m && m->kind == AST_FUNCTION && m->function.name && strcmp(m->function.name, name) == 0)
            return m->function.return_type;
    }
    return 0;
}

bool IsUserSymbol(Context* cx, const char* name) {
    Symbol* s = LookupName(cx, name);
    return s && !s->is_builtin;
}

struct BuiltinInfo {
    u32 flags, result, required, maximum;
    u32 params[7];
    u32 param_count;
};

bool LookupBuiltinFunction(const char* module, const char* function, BuiltinInfo* out) {
    i32 m = find_builtin_module(module);
    if (m < 0) return false;
    i32 f = find_builtin_function(m, function);
    if (f < 0) return false;
    const NativeEntry* e = builtin_entry(u32(m), u32(f));
    if (!e || !native_entry_is_function(e)) return false;
    out->flags = e->flags;
    const NativeSignature* sig = native_signature(e);
    out->result = sig ? sig->masks[0] : 0;
    out->required = native_required_args(e);
    out->maximum = out->required + native_optional_args(e);
    out->param_count = 0;
    for (u32 i = 0; i < 7; ++i) out->params[i] = sig ? sig->masks[i + 1] : 0;
    out->param_count = sig ? 7 : 0;
    return true;
}

AstNode* InferNewClass(Context* cx, AstNode* e) {
    if (!e || e->kind != AST_NEW) return nullptr;
    AstNode* x = e->new_expr.class_expr;
    if (!x || x->kind != AST_IDENTIFIER) return nullptr;
    ClassInfo* ci = ClassByName(cx, x->identifier.name);
    if (!ci) return nullptr;
    Symbol* s = LookupIdent(cx, x);
    if (s && s->node != ci->node) return nullptr;
    return ci->node;
}

u32 InferExpr(Context* cx, AstNode* node);

u32 SymbolType(const Symbol* s) {
    if (s->declared_type & ~T_UNKNOWN) return s->declared_type;
    if (s->inferred_type) return s->inferred_type;
    return T_UNKNOWN;
}

u32 InferExprUncached(Context* cx, AstNode* n) {
    switch (n->kind) {
    case AST_FUNCTION: return T_FUNCTION;
    case AST_LITERAL:
        switch (n->literal.type) {
        case LIT_NIL: return T_NIL;
        case LIT_STRING: return T_STRING;
        case LIT_INT: return T_INT;
        case LIT_FLOAT: return T_FLOAT;
        case LIT_CHAR: return T_CHAR;
        case LIT_BOOL: return T_BOOL;
        default: return T_UNKNOWN;
        }
    case AST_OBJECT: return T_OBJECT;
    case AST_ARRAY:
        for (u32 i = 0; i < n->array.count; ++i) InferExpr(cx, n->array.elements[i]);
        return T_ARRAY;
    case AST_NEW: return T_INSTANCE;
    case AST_CAST:
        InferExpr(cx, n->cast.operand);
        return n->cast.target_type;
    case AST_CONDITIONAL:
        InferExpr(cx, n->conditional.condition);
        return InferExpr(cx, n->conditional.then_expr) | InferExpr(cx, n->conditional.else_expr);
    case AST_THIS: return InNonStaticMethod(cx) ? T_INSTANCE : T_UNKNOWN;
    case AST_IDENTIFIER: {
        if (IsIdent(n, "this")) return InNonStaticMethod(cx) ? T_INSTANCE : T_UNKNOWN;
        if (IsIdent(n, "super")) return InNonStaticMethod(cx) ? T_FUNCTION : T_UNKNOWN;
        if (Symbol* s = LookupIdent(cx, n)) {
            s->reads++;
            return SymbolType(s);
        }
        if (InNonStaticMethod(cx)) {
            u32 t = ClassFieldType(cx->current_class, n->identifier.name);
            return t ? t : T_UNKNOWN;
        }
        return T_UNKNOWN;
    }
    case AST_BINARY: {
        u32 l = InferExpr(cx, n->binary.left);
        u32 r = InferExpr(cx, n->binary.right);
        switch (n->binary.op) {
        case TOKEN_EQ: case TOKEN_NE: case TOKEN_LT: case TOKEN_GT: case TOKEN_LE: case TOKEN_GE:
        case TOKEN_AND: case TOKEN_OR: case TOKEN_IS:
            return T_BOOL;
        case TOKEN_PLUS:
            // An untyped operand (any) says nothing: it is not evidence of a string.
            if (l == T_UNKNOWN || r == T_UNKNOWN || l == T_ANY || r == T_ANY) return T_UNKNOWN;
            if ((l & T_STRING) || (r & T_STRING) || (l == T_CHAR && r == T_CHAR)) return T_STRING;
            return NumericResultType(l, r);
        case TOKEN_MINUS: case TOKEN_STAR: case TOKEN_SLASH: case TOKEN_PERCENT: case TOKEN_POWER:
            return NumericResultType(l, r);
        case TOKEN_CARET: case TOKEN_PIPE: case TOKEN_AMP: case TOKEN_SHL: case TOKEN_SHR: return T_INT;
        case TOKEN_COALESCE: return l | r;
        default: return T_UNKNOWN;
        }
    }
    case AST_UNARY: {
        u32 t = InferExpr(cx, n->unary.operand);
        switch (n->unary.op) {
        case TOKEN_MINUS:
            if (t == T_INT) return T_INT;
            if (t == T_FLOAT) return T_FLOAT;
            if (t == T_UNKNOWN || t == T_ANY) return T_UNKNOWN;
            return T_INT | T_FLOAT;
        case TOKEN_BANG: return T_BOOL;
        case TOKEN_TILDE: return T_INT;
        case TOKEN_INCREMENT: case TOKEN_DECREMENT:
            if (t == T_CHAR || t == T_INT) return T_INT;
            if (t == T_FLOAT) return T_FLOAT;
            if (t == T_UNKNOWN || t == T_ANY) return T_UNKNOWN;
            return T_INT | T_FLOAT;
        default: return T_UNKNOWN;
        }
    }
    case AST_PROPERTY: {
        InferExpr(cx, n->property.object);
        if (InNonStaticMethod(cx) && IsThis(n->property.object) && IsStringKey(n->property.key)) {
            u32 t = ClassFieldType(cx->current_class, n->property.key->literal.text);
            return t ? t : T_UNKNOWN;
        }
        return T_UNKNOWN;
    }
    case AST_INDEX: {
        u32 t = InferExpr(cx, n->index.object);
        InferExpr(cx, n->index.index);
        if ((t & T_UNKNOWN) || t == 0 || t == T_ANY) return T_UNKNOWN;
        if (t == T_STRING) return T_CHAR;
        if (t & T_ARRAY) {
            u32 e = t & 0xFFBF;
            return e ? e : T_UNKNOWN;
        }
        if ((t & ~T_OPTIONAL) == T_BLOCK) return T_INT;
        return T_UNKNOWN;
    }
    case AST_CALL: {
        AstNode* callee = n->call.callee;
        for (u32 i = 0; i < n->call.arg_count; ++i) InferExpr(cx, n->call.args[i]);
        if (callee && callee->kind == AST_PROPERTY) {
            AstNode* obj = callee->property.object;
            AstNode* key = callee->property.key;
            InferExpr(cx, obj);
            if (InNonStaticMethod(cx) && IsIdent(obj, "this") && IsStringKey(key)) {
                u32 t = ClassMethodReturnType(cx->current_class, key->literal.text);
                if (t != 0 && t != T_ANY) return t;
            }
            if (obj && obj->kind == AST_IDENTIFIER && key && key->kind == AST_LITERAL && key->literal.text &&
                !IsUserSymbol(cx, obj->identifier.name)) {
                BuiltinInfo bi;
                if (LookupBuiltinFunction(obj->identifier.name, key->literal.text, &bi)) {
                    n->call.is_pure_call = (bi.flags & NATIVE_PURE) ? 1 : 0;
                    return bi.result ? bi.result : T_UNKNOWN;
                }
            }
            return T_UNKNOWN;
        }
        if (callee && callee->kind == AST_IDENTIFIER) {
            Symbol* s = LookupIdent(cx, callee);
            if (!s) return T_UNKNOWN;
            s->reads++;
            n->call.resolved_decl = s->node;
            if (s->is_async) return T_FIBER;
            if (s->return_type == 0) return T_UNKNOWN;
            if (s->return_type != T_ANY) return s->return_type;
            if (s->node && s->node->kind == AST_FUNCTION) return s->node->function.return_type;
            return T_ANY;
        }
        InferExpr(cx, callee);
        return T_UNKNOWN;
    }
    case AST_AWAIT: InferExpr(cx, n->await_expr.operand); return T_UNKNOWN;
    case AST_GUARD: InferExpr(cx, n->guard.expression); return T_UNKNOWN;
    default: return T_UNKNOWN;
    }
}

u32 InferExpr(Context* cx, AstNode* node) {
    if (!node) return T_UNKNOWN;
    if (node->inferred_type) return node->inferred_type;
    u32 t = InferExprUncached(cx, node);
    if (t == 0) t = T_UNKNOWN;
    node->inferred_type = t;
    return t;
}

bool IsExpressionKind(u32 k) {
    switch (k) {
    case AST_BINARY: case AST_UNARY: case AST_LITERAL: case AST_THIS: case AST_OBJECT: case AST_IDENTIFIER:
    case AST_CALL: case AST_ARRAY: case AST_PROPERTY: case AST_INDEX: case AST_CAST: case AST_CONDITIONAL:
    case AST_AWAIT: case AST_NEW:
        return true;
    default: return false;
    }
}

void InferTypes(Context* cx, AstNode* node);

void InferChildren(Context* cx, AstNode* node) {
    ForChildren(node, [&](AstNode* ch) { InferTypes(cx, ch); });
}

// Child walk of an expression whose own type is already inferred. Identifier reads were counted
// by InferExpr; the walk visits sub-nodes for statements nested in function literals.
void InferExpressionChildren(Context* cx, AstNode* node) {
    switch (node->kind) {
    case AST_IDENTIFIER: case AST_LITERAL: case AST_THIS: return;
    default: InferChildren(cx, node); return;
    }
}

void InferTypes(Context* cx, AstNode* node) {
    if (!node) return;
    cx->nodes_analyzed++;
    switch (node->kind) {
    case AST_FUNCTION: {
        if (!node->inferred_type) node->inferred_type = T_FUNCTION;
        ScopeGuard g(cx, node);
        u32 sf = cx->in_function;
        cx->in_function = 1;
        InferChildren(cx, node);
        cx->in_function = sf;
        return;
    }
    case AST_BLOCK:
    case AST_FOR: {
        ScopeGuard g(cx, node);
        InferChildren(cx, node);
        return;
    }
    case AST_CLASS: {
        u32 sc = cx->in_class, ss = cx->in_static;
        AstNode* scls = cx->current_class;
        ScopeGuard g(cx, node);
        cx->in_class = 1;
        cx->current_class = node;
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.field_count; ++i) InferTypes(cx, c.fields[i]);
        for (u32 i = 0; i < c.method_count; ++i) {
            AstNode* m = c.methods[i];
            cx->in_static = (m && m->kind == AST_FUNCTION && m->function.is_static) ? 1 : 0;
            InferTypes(cx, m);
        }
        cx->in_class = sc;
        cx->in_static = ss;
        cx->current_class = scls;
        return;
    }
    case AST_VAR_DECL:
    case AST_CONST_DECL: {
        bool var = node->kind == AST_VAR_DECL;
        AstNode* init = var ? node->var_decl.initializer : node->const_decl.initializer;
        if (!init) return;
        InferTypes(cx, init);
        u32 t = InferExpr(cx, init);
        Symbol* s = LookupName(cx, var ? node->var_decl.name : node->const_decl.name);
        if (!s) return;
        if (var && init->kind == AST_CAST) s->declared_type = init->cast.target_type;
        s->class_node = InferNewClass(cx, init);
        if (cx->reinfer) {
            s->inferred_type = t;
            node->inferred_type = t;
        } else {
            s->inferred_type |= t;
            node->inferred_type = s->inferred_type;
        }
        return;
    }
    case AST_ASSIGN: {
        auto& a = node->assign;
        InferTypes(cx, a.target);
        InferTypes(cx, a.value);
        u32 t = InferExpr(cx, a.value);
        if (!a.target || a.target->kind != AST_IDENTIFIER) return;
        Symbol* s = LookupIdent(cx, a.target);
        if (!s) return;
        if (a.op == TOKEN_ASSIGN && a.value && a.value->kind == AST_CAST) {
            s->declared_type = s->inferred_type = a.value->cast.target_type;
            s->writes++;
            a.target->inferred_type = a.value->cast.target_type;
        } else if (!s->declared_type) {
            const u32 before = s->inferred_type;
            s->inferred_type = CombineAssignType(a.op, s->inferred_type, t);
            s->writes++;
            // A compound assignment's target keeps the type the variable held before it: the
            // code generator picks the compound instruction by the value it reads and updates.
            const u32 shown = a.op == TOKEN_ASSIGN ? s->inferred_type : before;
            a.target->inferred_type = shown ? shown : T_UNKNOWN;
        } else {
            s->inferred_type = CombineAssignType(a.op, s->declared_type, t);
            s->writes++;
        }
        return;
    }
    default:
        if (IsExpressionKind(node->kind)) {
            InferExpr(cx, node);
            InferExpressionChildren(cx, node);
            return;
        }
        InferChildren(cx, node);
        return;
    }
}

// ---- pass 6: return types ---------------------------------------------------------------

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
    ForChildren(node, [&](AstNode* ch) { CollectReturns(ch, mask, valued, empty); });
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
                ForChildren(f.body, [&](AstNode* ch) { CollectReturns(ch, &mask, &valued, &empty); });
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
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) InferFunctionReturn(cx, c.methods[i], changed);
        for (u32 i = 0; i < c.field_count; ++i) InferFunctionReturn(cx, c.fields[i], changed);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { InferFunctionReturn(cx, ch, changed); });
}

void ClearInferredTypes(AstNode* node) {
    if (!node) return;
    node->inferred_type = 0;
    if (node->kind == AST_PROPERTY && node->property.key) node->property.key->inferred_type = 0;
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) ClearInferredTypes(c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) ClearInferredTypes(c.fields[i]);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { ClearInferredTypes(ch); });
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

// ---- suggestions ------------------------------------------------------------------------

const char* BestSuggestion(const char* query, const std::vector<const char*>& candidates) {
    if (!query || !*query) return nullptr;
    size_t qlen = strlen(query);
    if (qlen >= 65) return nullptr;
    u32 threshold = SuggestionThreshold(u32(qlen));
    const char* best = nullptr;
    u32 best_d = threshold + 1;
    for (const char* c : candidates) {
        if (!c || !*c || strcmp(c, query) == 0) continue;
        size_t clen = strlen(c);
        if (clen >= 65) continue;
        size_t diff = clen > qlen ? clen - qlen : qlen - clen;
        if (diff > threshold) continue;
        u32 d = BoundedEditDistance(query, c, threshold);
        if (d > threshold) continue;
        if (d < best_d || (d == best_d && best && strcmp(c, best) < 0)) {
            best = c;
            best_d = d;
        }
    }
    return best;
}

std::string SuggestionText(const char* best) {
    if (!best) return "";
    char buf[128];
    snprintf(buf, sizeof buf, " Did you mean '%s'?", best);
    return buf;
}

// A suggestion only matters for a message that will be recorded.
bool SuggestionWanted() { return !quiet_diagnostics && DiagnosticErrorCount() < MAX_RECORDED_ERRORS; }

std::string SuggestName(Context* cx, const char* name) {
    if (!SuggestionWanted()) return "";
    std::vector<const char*> names;
    for (Scope* s = cx->current; s; s = s->parent)
        for (Symbol* sym : s->order) names.push_back(sym->name);
    return SuggestionText(BestSuggestion(name, names));
}

std::string SuggestMember(ClassInfo* ci, const char* name) {
    if (!SuggestionWanted()) return "";
    std::vector<const char*> names(ci->field_names.begin(), ci->field_names.end());
    for (AstNode* m : ci->methods) names.push_back(m->function.name);
    return SuggestionText(BestSuggestion(name, names));
}

ClassInfo* ClassOfExpression(Context* cx, AstNode* e) {
    if (!e) return nullptr;
    if (IsThis(e)) {
        if (InNonStaticMethod(cx)) return ClassByNode(cx, cx->current_class);
        return nullptr;
    }
    if (e->kind == AST_IDENTIFIER) {
        Symbol* s = LookupIdent(cx, e);
        if (s && s->class_node && s->class_node->kind == AST_CLASS) return ClassByNode(cx, s->class_node);
    }
    return nullptr;
}

bool ClassHasMember(ClassInfo* ci, const char* name) {
    for (const char* f : ci->field_names)
        if (strcmp(f, name) == 0) return true;
    for (AstNode* m : ci->methods)
        if (strcmp(m->function.name, name) == 0) return true;
    return false;
}

AstNode* ClassMethod(ClassInfo* ci, const char* name) {
    for (AstNode* m : ci->methods)
        if (strcmp(m->function.name, name) == 0) return m;
    return nullptr;
}

u32 RequiredParams(const AstNode* fn, u32 total) {
    if (!fn->function.param_types) return total;
    u32 req = 0;
    for (u32 i = 0; i < total && i < fn->function.param_count; ++i)
        if (!(fn->function.param_types[i] & T_OPTIONAL)) req++;
    return req;
}

bool ArgTypeCompatible(u32 a, u32 p) {
    if (a & T_UNKNOWN) return true;
    auto typed_array = [](u32 m) { return (m & T_ARRAY) && (m & 0xFFBF); };
    if (!typed_array(a) && !typed_array(p)) return (a & p) != 0;
    if ((a & T_ARRAY) && (p & T_ARRAY)) {
        u32 ea = a & 0xFFBF, ep = p & 0xFFBF;
        return !ea || !ep || (ea & ep);
    }
    return false;
}

bool AssignCompatible(u32 v, u32 d) {
    if ((v & T_UNKNOWN) || d == T_ANY) return true;
    bool va = v & T_ARRAY, da = d & T_ARRAY;
    if (!va && !da) {
        if ((d & T_FLOAT) && (v & T_INT)) v &= ~T_INT;
        if ((v & T_CHAR) && (d & T_INT)) v &= ~T_CHAR;
        return (v & ~d) == 0;
    }
    if (va != da) return false;
    u32 ev = v & 0xFFBF, ed = d & 0xFFBF;
    return !ev || !ed || (ev & ed);
}

// ---- pass 7: type checks ----------------------------------------------------------------

void CheckStatement(Context* cx, AstNode* node);
void CheckExpression(Context* cx, AstNode* node);

void CheckCallTypes(Context* cx, AstNode* call) {
    AstNode* callee = call->call.callee;
    const u32 argc = call->call.arg_count;
    if (!callee) return;
    if (callee->kind == AST_PROPERTY) {
        AstNode* obj = callee->property.object;
        AstNode* key = callee->property.key;
        ClassInfo* ci = ClassOfExpression(cx, obj);
        if (ci && !ci->broken && IsStringKey(key)) {
            const char* k = key->literal.text;
            if (AstNode* m = ClassMethod(ci, k)) {
                u32 total = m->function.param_count;
                u32 req = RequiredParams(m, total);
                if (argc < req || argc > total) {
                    if (req == total)
                        ReportError(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d arguments, got %d.\n", ci->name, k,
                                    int(total), int(argc));
                    else
                        ReportError(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d-%d arguments, got %d.\n", ci->name,
                                    k, int(req), int(total), int(argc));
                }
            } else {
                bool field = false;
                for (const char* f : ci->field_names)
                    if (strcmp(f, k) == 0) field = true;
                if (!field)
                    ReportError(call, DIAG_UNDECLARED_FIELD, "Class '%s' has no method '%s'.%s\n", ci->name, k,
                                SuggestMember(ci, k).c_str());
            }
            return;
        }
        if (obj && obj->kind == AST_IDENTIFIER && key && key->kind == AST_LITERAL && key->literal.text &&
            !IsUserSymbol(cx, obj->identifier.name)) {
            const char* mod = obj->identifier.name;
            const char* fn = key->literal.text;
            BuiltinInfo bi;
            if (!LookupBuiltinFunction(mod, fn, &bi)) {
                if (find_builtin_module(mod) >= 0)
                    ReportError(key, DIAG_UNDEFINED_SYMBOL, "Undefined function %s in module %s! Symbol not exported.\n",
                                fn, mod);
                return;
            }
            if (argc < bi.required) {
                ReportError(call, DIAG_TYPE_ERROR, "%s.%s expects at least %d arguments, got %d.\n", mod, fn,
                            int(bi.required), int(argc));
                return;
            }
            if (argc > bi.maximum) {
                if (bi.maximum == 0)
                    ReportError(call, DIAG_TYPE_ERROR, "%s.%s takes no arguments, got %d.\n", mod, fn, int(argc));
                else
                    ReportError(call, DIAG_TYPE_ERROR, "%s.%s expects at most %d arguments, got %d.\n", mod, fn,
                                int(bi.maximum), int(argc));
                return;
            }
            for (u32 i = 0; i < bi.required && i < 7 && i < argc; ++i) {
                u32 p = bi.params[i];
                AstNode* arg = call->call.args[i];
                u32 a = arg ? arg->inferred_type : T_UNKNOWN;
                if (p == 0 || p == T_ANY) continue;
                p &= ~T_OPTIONAL;
                if (a == 0 || a == T_ANY || (a & T_UNKNOWN) || (a & T_NIL)) continue;
                if (!ArgTypeCompatible(a, p))
                    ReportError(arg, DIAG_TYPE_ERROR, "Argument %d to %s.%s: expected %s, got %s.\n", int(i + 1), mod,
                                fn, TypeText(p).c_str(), TypeText(a).c_str());
            }
        }
        return;
    }
    if (callee->kind == AST_IDENTIFIER) {
        const char* name = callee->identifier.name;
        Symbol* s = LookupIdent(cx, callee);
        if (!s) {
            ReportError(call, DIAG_UNDEFINED_SYMBOL, "Call to undefined function '%s'.%s\n", name,
                        SuggestName(cx, name).c_str());
            return;
        }
        u32 t = s->declared_type ? s->declared_type : s->inferred_type;
        // A type of 0 means nothing was inferred (a loop variable, a declaration without a
        // value): nothing is known against a call.
        if (!s->is_function && t != 0 && t != T_NIL && t != T_BUILTIN && t != T_FFI && t != T_UNKNOWN &&
            !(t & T_CALLABLE)) {
            ReportError(call, DIAG_TYPE_ERROR, "'%s' is not a function.\n", name);
        }
        if (s->declared_type == T_UNKNOWN) return;
        u32 total = s->param_count;
        bool declared_fn = s->is_function && !s->is_parameter && s->node && s->node->kind == AST_FUNCTION;
        if (total == 0 || total == 0xFFFFFFFF) {
            if (!(declared_fn && total == 0)) return;
        }
        u32 req = 0;
        for (u32 i = 0; i < total && i < MAX_PARAMS; ++i)
            if (!(s->param_types[i] & T_OPTIONAL)) req++;
        if (argc < req || argc > total) {
            if (req == total)
                ReportError(call, DIAG_TYPE_ERROR, "Function '%s' expects %d arguments, got %d.\n", name, int(total),
                            int(argc));
            else
                ReportError(call, DIAG_TYPE_ERROR, "Function '%s' expects %d-%d arguments, got %d.\n", name, int(req),
                            int(total), int(argc));
            return;
        }
        for (u32 i = 0; i < argc && i < total && i < MAX_PARAMS; ++i) {
            u32 p = s->param_types[i];
            if (p == T_ANY) continue;
            AstNode* arg = call->call.args[i];
            u32 a = arg ? arg->inferred_type : T_UNKNOWN;
            if (a == 0 || a == T_ANY || (a & T_UNKNOWN) || (a & T_NIL)) continue;
            if (!ArgTypeCompatible(a, p & ~T_OPTIONAL))
                ReportError(call, DIAG_TYPE_ERROR, "Argument %d to '%s': expected %s, got %s.\n", int(i + 1), name,
                            TypeText(p & ~T_OPTIONAL).c_str(), TypeText(a).c_str());
        }
    }
}

u32 ShownType(u32 t) {
    if (t & T_ARRAY) return T_ARRAY;
    return t & ~(T_UNKNOWN | T_OPTIONAL);
}

bool ContainsModuleAccess(AstNode* node, const char* name) {
    if (!node) return false;
    if (node->kind == AST_PROPERTY && IsIdent(node->property.object, name)) return true;
    bool found = false;
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count && !found; ++i) found = ContainsModuleAccess(c.methods[i], name);
        return found;
    }
    ForChildren(node, [&](AstNode* ch) {
        if (!found) found = ContainsModuleAccess(ch, name);
    });
    return found;
}

void CheckExpression(Context* cx, AstNode* n) {
    if (!n) return;
    switch (n->kind) {
    case AST_FUNCTION: CheckStatement(cx, n); return;
    case AST_THIS:
        if (!cx->in_class || cx->in_static) ReportError(n, DIAG_CLASS_THIS_USAGE, "`this` is not available here.\n");
        return;
    case AST_IDENTIFIER: {
        if (IsIdent(n, "this")) {
            if (!cx->in_class || cx->in_static)
                ReportError(n, DIAG_CLASS_THIS_USAGE, "`this` is not available here.\n");
            return;
        }
        if (IsIdent(n, "super")) {
            if (!cx->in_class || cx->in_static)
                ReportError(n, DIAG_INVALID_CONTROL_FLOW, "`super` is not available here.\n");
            return;
        }
        if (LookupIdent(cx, n)) return;
        ReportError(n, DIAG_UNDEFINED_SYMBOL, "'%s' is not defined.%s\n", n->identifier.name,
                    SuggestName(cx, n->identifier.name).c_str());
        return;
    }
    case AST_BINARY: {
        CheckExpression(cx, n->binary.left);
        CheckExpression(cx, n->binary.right);
        u32 l = n->binary.left ? n->binary.left->inferred_type : T_UNKNOWN;
        u32 r = n->binary.right ? n->binary.right->inferred_type : T_UNKNOWN;
        u32 op = n->binary.op;
        u32 allowed = 0;
        switch (op) {
        case TOKEN_MINUS: case TOKEN_STAR: case TOKEN_SLASH: case TOKEN_PERCENT: case TOKEN_POWER: allowed = 0x8E; break;
        case TOKEN_CARET: case TOKEN_PIPE: case TOKEN_AMP: case TOKEN_SHL: case TOKEN_SHR: allowed = 0x8A; break;
        default: break;
        }
        if (allowed) {
            const char* sides[2] = {"left", "right"};
            u32 types[2] = {l, r};
            for (int i = 0; i < 2; ++i) {
                u32 t = types[i];
                if ((t & T_UNKNOWN) || t == 0 || t == T_ANY) continue;
                u32 shown = ShownType(t);
                if (!(shown & allowed))
                    ReportError(n, DIAG_TYPE_ERROR, "Operator '%s' does not accept %s as its %s operand.\n",
                                TokenKindName(op), TypeText(shown).c_str(), sides[i]);
            }
        }
        if ((op == TOKEN_EQ || op == TOKEN_NE) && l == T_FLOAT && r == T_FLOAT)
            ReportWarning(n, DIAG_FLOAT_EQ, "Exact float %s comparison; use the approximate operator (\xE2\x89\x88) instead.\n",
                          op == TOKEN_EQ ? "==" : "!=");
        return;
    }
    case AST_UNARY: {
        AstNode* o = n->unary.operand;
        CheckExpression(cx, o);
        u32 op = n->unary.op;
        if (op == TOKEN_TILDE) {
            u32 t = o ? o->inferred_type : T_UNKNOWN;
            if (t != 0 && t != T_ANY && !(t & T_UNKNOWN) && ((t & T_ARRAY) || !(t & T_INT)))
                ReportError(n, DIAG_TYPE_ERROR, "Operator '~' requires an int operand, got %s.\n",
                            TypeText((t & T_ARRAY) ? T_ARRAY : (t & ~T_OPTIONAL)).c_str());
        } else if (op == TOKEN_INCREMENT || op == TOKEN_DECREMENT) {
            const char* text = op == TOKEN_INCREMENT ? "++" : "--";
            if (o && o->kind == AST_LITERAL) {
                ReportError(n, DIAG_TYPE_ERROR, "'%s' requires an lvalue.\n", text);
                return;
            }
            u32 t = o ? o->inferred_type : T_UNKNOWN;
            if (t == 0) t = T_UNKNOWN;
            if (t == T_UNKNOWN || t == T_ANY) {
                AstNode* base = o;
                while (base && (base->kind == AST_PROPERTY || base->kind == AST_INDEX))
                    base = base->kind == AST_PROPERTY ? base->property.object : base->index.object;
                Symbol* s = (base && base->kind == AST_IDENTIFIER) ? LookupIdent(cx, base) : nullptr;
                if (!s) return;
                t = s->declared_type ? s->declared_type : s->inferred_type;
                if (t == T_ANY || t == T_UNKNOWN || (t & T_UNKNOWN) || t == 0) return;
                // A member or element of a typed variable is not the variable's own type.
                if (base != o) return;
            }
            if (!(t & (T_INT | T_FLOAT)))
                ReportError(n, DIAG_TYPE_ERROR, "'%s' operator requires numeric type, got %s.\n", text,
                            TypeText(t).c_str());
        }
        return;
    }
    case AST_OBJECT: {
        auto& o = n->object;
        for (u32 i = 0; i < o.count; ++i) CheckExpression(cx, o.entries[i].value);
        for (u32 i = 1; i < o.count; ++i) {
            if (!o.entries[i].key) continue;
            for (u32 j = 0; j < i; ++j) {
                if (o.entries[j].key && strcmp(o.entries[j].key, o.entries[i].key) == 0) {
                    ReportWarning(n, DIAG_DUPLICATE_KEY, "Duplicate key '%s' in object literal; the first value is kept.\n",
                                  o.entries[i].key);
                    break;
                }
            }
        }
        return;
    }
    case AST_ARRAY:
        for (u32 i = 0; i < n->array.count; ++i) CheckExpression(cx, n->array.elements[i]);
        return;
    case AST_PROPERTY: {
        CheckExpression(cx, n->property.object);
        ClassInfo* ci = ClassOfExpression(cx, n->property.object);
        AstNode* key = n->property.key;
        if (ci && !ci->broken && IsStringKey(key) && strcmp(key->literal.text, "Type") != 0 &&
            strcmp(key->literal.text, "Length") != 0 && !ClassHasMember(ci, key->literal.text))
            ReportError(n, DIAG_UNDECLARED_FIELD, "Class '%s' has no member '%s'.%s\n", ci->name, key->literal.text,
                        SuggestMember(ci, key->literal.text).c_str());
        return;
    }
    case AST_INDEX: {
        CheckExpression(cx, n->index.object);
        CheckExpression(cx, n->index.index);
        AstNode* obj = n->index.object;
        AstNode* idx = n->index.index;
        if (obj && obj->kind == AST_ARRAY && idx && idx->kind == AST_LITERAL && idx->literal.type == LIT_INT) {
            i64 i = 0;
            if (ParseIntLiteral(idx->literal.text, &i)) {
                i64 len = i64(obj->array.count);
                if (i < -len || i > len - 1)
                    ReportWarning(n, DIAG_OOB_INDEX, "Index %lld is out of bounds for an array of length %ld.\n",
                                  (long long)i, long(len));
            }
        }
        return;
    }
    case AST_GUARD: {
        AstNode* e = n->guard.expression;
        u32 t = e ? e->inferred_type : T_UNKNOWN;
        if (t == T_UNKNOWN || t == 0 || (t & T_NIL)) ReportWarning(n, DIAG_POSSIBLE_NIL_FLOW, "guard expression might be nil.\n");
        CheckExpression(cx, e);
        return;
    }
    case AST_CAST:
        CheckExpression(cx, n->cast.operand);
        n->inferred_type = n->cast.target_type;
        return;
    case AST_ASSIGN: {
        auto& a = n->assign;
        CheckExpression(cx, a.target);
        CheckExpression(cx, a.value);
        AstNode* base = a.target;
        while (base && (base->kind == AST_PROPERTY || base->kind == AST_INDEX))
            base = base->kind == AST_PROPERTY ? base->property.object : base->index.object;
        if (base && base->kind == AST_IDENTIFIER) {
            Symbol* s = LookupIdent(cx, base);
            if (s && s->is_const) {
                ReportError(n, DIAG_CONST_ASSIGN, "Cannot modify const '%s' or its properties.\n", s->name);
                return;
            }
        }
        if (a.target && a.target->kind == AST_IDENTIFIER) {
            Symbol* s = LookupIdent(cx, a.target);
            if (!s) return;
            u32 d = s->declared_type;
            if (d == 0 || d == T_ANY) return;
            if (a.op == TOKEN_ASSIGN && a.value && a.value->kind == AST_CAST) return;
            u32 v = a.value ? a.value->inferred_type : T_UNKNOWN;
            if (v == 0) v = T_UNKNOWN;
            u32 nt = CombineAssignType(a.op, d, v);
            if (nt == T_NIL && (d & T_REFERENCE)) return;
            if (nt == T_UNKNOWN || AssignCompatible(nt, d)) return;
            ReportWarning(n, DIAG_TYPE_CHANGE, "Changing type for '%s' to %s from %s.\n", s->name, TypeText(nt).c_str(),
                          TypeText(d).c_str());
        }
        return;
    }
    case AST_AWAIT: {
        AstNode* o = n->await_expr.operand;
        if (!cx->in_async) ReportError(n, DIAG_ASYNC_AWAIT_MISUSE, "`await` used outside async function.\n");
        u32 t = o ? o->inferred_type : T_UNKNOWN;
        // A native that hands its work to the I/O pool returns nil at once and suspends the
        // fiber; awaiting that call is how its result reaches the script.
        if (t != 0 && t != T_UNKNOWN && !(t & T_UNKNOWN) && !(t & T_FIBER) && t != T_NIL)
            ReportError(n, DIAG_ASYNC_AWAIT_MISUSE, "`await` expects a fiber value.\n");
        CheckExpression(cx, o);
        return;
    }
    case AST_NEW: {
        ForChildren(n, [&](AstNode* ch) { CheckExpression(cx, ch); });
        AstNode* cls = InferNewClass(cx, n);
        ClassInfo* ci = cls ? ClassByNode(cx, cls) : nullptr;
        if (!ci || ci->broken) return;
        u32 argc = n->new_expr.arg_count;
        AstNode* ctor = ClassMethod(ci, "Constructor");
        if (!ctor) {
            if (argc > 0)
                ReportError(n, DIAG_ARG_COUNT, "Class '%s' has no Constructor, but is constructed with %d argument(s).\n",
                            ci->name, int(argc));
            return;
        }
        u32 total = ctor->function.param_count;
        u32 req = RequiredParams(ctor, total);
        if (argc < req || argc > total) {
            if (req == total)
                ReportError(n, DIAG_ARG_COUNT, "Constructor of '%s' expects %d arguments, got %d.\n", ci->name,
                            int(total), int(argc));
            else
                ReportError(n, DIAG_ARG_COUNT, "Constructor of '%s' expects %d-%d arguments, got %d.\n", ci->name,
                            int(req), int(total), int(argc));
        }
        return;
    }
    case AST_CALL: {
        AstNode* callee = n->call.callee;
        if (callee) {
            if (callee->kind == AST_PROPERTY) {
                CheckExpression(cx, callee->property.object);
            } else if (callee->kind == AST_IDENTIFIER && !IsIdent(callee, "this") && !IsIdent(callee, "super")) {
                // CheckCallTypes reports unknown names.
            } else {
                CheckExpression(cx, callee);
            }
        }
        for (u32 i = 0; i < n->call.arg_count; ++i) CheckExpression(cx, n->call.args[i]);
        CheckCallTypes(cx, n);
        return;
    }
    default: ForChildren(n, [&](AstNode* ch) { CheckExpression(cx, ch); }); return;
    }
}

bool SameLiteral(const AstNode* a, const AstNode* b) {
    return a && b && a->kind == AST_LITERAL && b->kind == AST_LITERAL && a->literal.type == b->literal.type &&
           a->literal.text && b->literal.text && strcmp(a->literal.text, b->literal.text) == 0;
}

void CheckDeclaration(Context* cx, AstNode* node) {
    bool var = node->kind == AST_VAR_DECL;
    AstNode* init = var ? node->var_decl.initializer : node->const_decl.initializer;
    if (!init) return;
    CheckExpression(cx, init);
    Symbol* s = LookupName(cx, var ? node->var_decl.name : node->const_decl.name);
    if (!s) return;
    u32 d = s->declared_type;
    if (d == 0 || d == T_ANY) return;
    if (var && init->kind == AST_CAST) return;
    u32 t = init->inferred_type ? init->inferred_type : T_UNKNOWN;
    if (t == T_NIL && (d & T_REFERENCE)) return;
    if (!(t & T_UNKNOWN) && !AssignCompatible(t, d))
        ReportError(node, DIAG_TYPE_ERROR, "Type mismatch for '%s' (expected compatible with declared type).\n", s->name);
}

void CheckStatement(Context* cx, AstNode* n) {
    if (!n) return;
    switch (n->kind) {
    case AST_FUNCTION: {
        u32 sf = cx->in_function, sa = cx->in_async;
        cx->in_function = 1;
        cx->in_async = n->function.is_async;
        if (cx->return_depth >= MAX_FUNCTION_NESTING) {
            ReportError(n, DIAG_INVALID_CONTROL_FLOW, "Function nesting too deep.\n");
            cx->in_function = sf;
            cx->in_async = sa;
            return;
        }
        cx->return_stack[cx->return_depth++] = n->function.return_type;
        {
            ScopeGuard g(cx, n);
            CheckStatement(cx, n->function.body);
            if (IsEmptyBlock(n->function.body)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty function body.\n");
        }
        cx->return_depth--;
        cx->in_function = sf;
        cx->in_async = sa;
        return;
    }
    case AST_VAR_DECL:
    case AST_CONST_DECL: CheckDeclaration(cx, n); return;
    case AST_BLOCK: {
        ScopeGuard g(cx, n);
        for (u32 i = 0; i < n->block.count; ++i) CheckStatement(cx, n->block.statements[i]);
        return;
    }
    case AST_RETURN: {
        AstNode* v = n->return_stmt.value;
        CheckExpression(cx, v);
        if (!cx->in_function) {
            ReportError(n, DIAG_INVALID_CONTROL_FLOW, "return used outside function.\n");
            return;
        }
        if (!cx->return_depth) return;
        u32 expected = cx->return_stack[cx->return_depth - 1];
        if (!v) {
            if (expected != 0 && expected != T_ANY)
                ReportError(n, DIAG_INVALID_RETURN, "Function expects return type %s but got nothing.\n",
                            TypeText(expected).c_str());
            return;
        }
        u32 t = v->inferred_type ? v->inferred_type : T_UNKNOWN;
        if (t == T_NIL && (expected & T_REFERENCE)) return;
        if (expected != T_ANY && !(t & T_UNKNOWN) && !AssignCompatible(t, expected))
            ReportError(n, DIAG_TYPE_ERROR, "Return type mismatch: expected %s, got %s.\n", TypeText(expected).c_str(),
                        TypeText(t).c_str());
        return;
    }
    case AST_IF: {
        auto& f = n->if_stmt;
        CheckExpression(cx, f.condition);
        CheckStatement(cx, f.then_branch);
        if (f.condition && f.condition->kind == AST_ASSIGN)
            ReportError(n, DIAG_INVALID_ASSIGN, "Invalid assignment (produces no output) in if-statement\n");
        if (IsEmptyBlock(f.then_branch)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty 'if' body.\n");
        CheckStatement(cx, f.else_branch);
        if (IsEmptyBlock(f.else_branch)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty 'else' body.\n");
        return;
    }
    case AST_WHILE: {
        auto& w = n->while_stmt;
        CheckExpression(cx, w.condition);
        if (w.condition && w.condition->kind == AST_ASSIGN)
            ReportError(n, DIAG_INVALID_ASSIGN, "Invalid assignment (produces no output) in while-statement\n");
        CheckStatement(cx, w.body);
        if (IsEmptyBlock(w.body)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty 'while' body.\n");
        return;
    }
    case AST_FOR: {
        ScopeGuard g(cx, n);
        auto& f = n->for_stmt;
        CheckStatement(cx, f.init);
        if (f.condition) {
            CheckExpression(cx, f.condition);
            if (f.condition->kind == AST_ASSIGN)
                ReportError(n, DIAG_INVALID_ASSIGN, "Invalid assignment (produces no output) in for condition-statement\n");
        }
        CheckStatement(cx, f.body);
        if (IsEmptyBlock(f.body)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty 'for' body.\n");
        return;
    }
    case AST_FOREACH:
        CheckExpression(cx, n->foreach_stmt.iterable);
        CheckStatement(cx, n->foreach_stmt.body);
        return;
    case AST_ITER:
        CheckExpression(cx, n->iter.from);
        CheckExpression(cx, n->iter.to);
        CheckStatement(cx, n->iter.body);
        return;
    case AST_EXPR_STMT: {
        AstNode* e = n->expr_stmt.expression;
        CheckExpression(cx, e);
        if (e && (e->kind == AST_LITERAL || e->kind == AST_IDENTIFIER || e->kind == AST_OBJECT || e->kind == AST_ARRAY))
            ReportWarning(n, DIAG_NO_EFFECT, "Expression has no effect.\n");
        return;
    }
    case AST_THROW: {
        CheckExpression(cx, n->throw_stmt.value);
        CheckExpression(cx, n->throw_stmt.second);
        u32 t = n->throw_stmt.value ? n->throw_stmt.value->inferred_type : T_UNKNOWN;
        if (t != 0 && !(t & T_UNKNOWN) && !(t & T_INSTANCE))
            ReportError(n, DIAG_INVALID_THROW, "throw requires an Exception (or subclass) instance.\n");
        return;
    }
    case AST_SWITCH: {
        auto& sw = n->switch_stmt;
        CheckExpression(cx, sw.subject);
        std::vector<AstNode*> seen;
        for (u32 i = 0; i < sw.case_count; ++i) {
            SwitchCase& c = sw.cases[i];
            for (u32 v = 0; v < c.value_count; ++v) {
                AstNode* val = c.values[v];
                CheckExpression(cx, val);
                if (val && val->kind == AST_LITERAL && val->literal.text) {
                    for (AstNode* prev : seen)
                        if (SameLiteral(prev, val)) {
                            ReportWarning(val, DIAG_DUPLICATE_CASE,
                                          "Duplicate case value '%s'; only the first matching case runs.\n",
                                          val->literal.text);
                            break;
                        }
                }
                seen.push_back(val);
            }
            for (u32 k = 0; k < c.statement_count; ++k) CheckStatement(cx, c.statements[k]);
        }
        for (u32 k = 0; k < sw.default_count; ++k) CheckStatement(cx, sw.default_statements[k]);
        return;
    }
    case AST_TRY: {
        auto& t = n->try_stmt;
        CheckStatement(cx, t.try_body);
        CheckStatement(cx, t.catch_body);
        CheckStatement(cx, t.finally_body);
        if (IsEmptyBlock(t.try_body)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty 'try' body.\n");
        if (IsEmptyBlock(t.catch_body)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty 'catch' body.\n");
        if (IsEmptyBlock(t.finally_body)) ReportWarning(n, DIAG_EMPTY_BLOCK, "Empty 'finally' body.\n");
        return;
    }
    case AST_CLASS: {
        u32 sc = cx->in_class, ss = cx->in_static;
        AstNode* scls = cx->current_class;
        ScopeGuard g(cx, n);
        cx->in_class = 1;
        cx->current_class = n;
        auto& c = n->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) {
            AstNode* m = c.methods[i];
            if (!m || m->kind != AST_FUNCTION) continue;
            const char* mname = m->function.name ? m->function.name : "";
            if (strcmp(mname, "Type") == 0 || strcmp(mname, "Length") == 0)
                ReportWarning(m, DIAG_CLASS_RESERVED_NAME,
                              "'%s' shadows a built-in property and will never be callable on instances.\n", mname);
            if (!m->function.is_static && find_builtin_module(mname) >= 0) {
                bool uses = false;
                for (u32 j = 0; j < c.method_count && !uses; ++j) uses = ContainsModuleAccess(c.methods[j], mname);
                if (uses)
                    ReportWarning(m, DIAG_CLASS_SHADOWS_MODULE,
                                  "method '%s' hides the built-in namespace '%s', which this class also calls - "
                                  "'%s.<fn>(...)' here resolves to the method, not the namespace, and yields nil. Make "
                                  "it static, rename it, or reach the namespace from a module-level function.\n",
                                  mname, mname, mname);
            }
            cx->in_static = m->function.is_static;
            CheckStatement(cx, m);
        }
        cx->in_static = ss;
        for (u32 i = 0; i < c.field_count; ++i) CheckStatement(cx, c.fields[i]);
        cx->in_class = sc;
        cx->current_class = scls;
        return;
    }
    case AST_EXPORT: {
        auto& e = n->export_decl;
        if (!e.types) return;
        for (u32 i = 0; i < e.count; ++i) {
            const char* name = e.local_names ? e.local_names[i] : nullptr;
            if (!name) continue;
            if (Symbol* s = LookupName(cx, name)) {
                u32 d = s->declared_type;
                e.types[i] = (d == 0 || d == T_ANY || d == T_UNKNOWN) ? s->inferred_type : d;
            }
        }
        return;
    }
    case AST_YIELD: CheckExpression(cx, n->yield.value); return;
    case AST_AWAIT: CheckExpression(cx, n); return;
    default:
        // Statements of other kinds are not checked, but an assignment, call or other
        // expression standing as a statement is.
        if (IsExpressionKind(n->kind) || n->kind == AST_ASSIGN || n->kind == AST_GUARD) CheckExpression(cx, n);
        return;
    }
}

// ---- pass 8: usage ----------------------------------------------------------------------

bool SkippedName(const char* name) { return !name || name[0] == '_' || strstr(name, "__anon__"); }

void CheckUsage(Context* cx) {
    if (!ActiveDiagnosticSettings().warnings_enabled) return;
    for (Symbol* s : cx->global->order) {
        if (s->is_builtin || s->is_exported) continue;
        if (SkippedName(s->name)) continue;
        if (strcmp(s->name, "Main") == 0) {
            cx->has_main = 1;
            continue;
        }
        if (s->is_const && !s->is_function && (s->declared_type == T_MODULE || s->declared_type == T_UNKNOWN)) continue;
        if (s->reads == 0) {
            if (s->writes >= 1)
                ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Global '%s' is never read.\n", s->name);
            else
                ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Global '%s' declared but never used.\n", s->name);
        }
    }
    if (ActiveDiagnosticSettings().require_entry_point && !cx->has_exports && !cx->has_main)
        ReportError(nullptr, DIAG_MISSING_ENTRY,
                    "The program has no Main-function (fn Main) and no export-statements ( export {...} ) - no "
                    "entry-point defined or library structure\n");
    for (auto& sp : cx->scopes) {
        Scope* sc = sp.get();
        if (sc == cx->global || sc->is_class) continue;
        for (Symbol* s : sc->order) {
            if (s->is_builtin || s->reads != 0) continue;
            if (SkippedName(s->name)) continue;
            if (s->is_parameter) {
                ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Parameter '%s' is never used (prefix with '_' to suppress).\n",
                              s->name);
                continue;
            }
            if (s->is_function || s->is_exported) continue;
            if (s->node && (s->node->kind == AST_FOREACH || s->node->kind == AST_ITER || s->node->kind == AST_TRY))
                continue;
            ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Local '%s' is never read (prefix with '_' to suppress).\n",
                          s->name);
        }
    }
    for (Symbol* s : cx->global->order) {
        if (!s->is_const || s->is_builtin || s->is_function) continue;
        if (s->writes >= 1 && s->reads == 0 && (s->declared_type == T_MODULE || s->declared_type == T_UNKNOWN) &&
            s->node && s->node->kind == AST_IMPORT)
            ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Import '%s' is never used.\n", s->name);
    }
}

// ---- pass 9: the class field rule -------------------------------------------------------

bool FieldDeclared(ClassInfo* ci, const char* name) {
    for (const char* f : ci->field_names)
        if (strcmp(f, name) == 0) return true;
    return false;
}

void CheckUndeclaredFields(AstNode* node, ClassInfo* ci) {
    if (!node) return;
    if (node->kind == AST_ASSIGN) {
        AstNode* t = node->assign.target;
        if (t && t->kind == AST_PROPERTY && IsIdent(t->property.object, "this") && IsStringKey(t->property.key) &&
            !FieldDeclared(ci, t->property.key->literal.text))
            ReportError(node, DIAG_UNDECLARED_FIELD,
                        "Instance field 'this.%s' is not declared in class '%s'. Declare it with var/let in the class "
                        "body.\n",
                        t->property.key->literal.text, ci->name);
    }
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) CheckUndeclaredFields(c.methods[i], ci);
        for (u32 i = 0; i < c.field_count; ++i) CheckUndeclaredFields(c.fields[i], ci);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { CheckUndeclaredFields(ch, ci); });
}

void RunCustomRules(Context* cx) {
    for (auto& cp : cx->classes) {
        ClassInfo* ci = cp.get();
        if (ci->broken) continue;
        auto& c = ci->node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) {
            AstNode* m = c.methods[i];
            if (m && m->kind == AST_FUNCTION && !m->function.is_static) CheckUndeclaredFields(m->function.body, ci);
        }
    }
}

// ---- pass 10: pure functions ------------------------------------------------------------

struct LocalNameSet {
    std::vector<const char*> names;
    bool overflow = false;
    void Add(const char* n) {
        if (!n || !*n) return;
        for (const char* e : names)
            if (strcmp(e, n) == 0) return;
        if (names.size() >= 256) {
            overflow = true;
            return;
        }
        names.push_back(n);
    }
    bool Has(const char* n) const {
        if (!n) return false;
        for (const char* e : names)
            if (strcmp(e, n) == 0) return true;
        return false;
    }
};

void CollectFunctions(AstNode* node, std::vector<AstNode*>* out) {
    if (!node) return;
    if (node->kind == AST_FUNCTION) out->push_back(node);
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) CollectFunctions(c.methods[i], out);
        for (u32 i = 0; i < c.field_count; ++i) CollectFunctions(c.fields[i], out);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { CollectFunctions(ch, out); });
}

void CollectLocalNames(AstNode* node, LocalNameSet* set) {
    if (!node) return;
    switch (node->kind) {
    case AST_VAR_DECL: set->Add(node->var_decl.name); break;
    case AST_CONST_DECL: set->Add(node->const_decl.name); break;
    case AST_ITER: set->Add(node->iter.var_name); break;
    case AST_FOREACH:
        set->Add(node->foreach_stmt.first_name);
        set->Add(node->foreach_stmt.second_name);
        break;
    case AST_TRY: set->Add(node->try_stmt.catch_var); break;
    default: break;
    }
    if (node->kind == AST_CLASS) return;
    ForChildren(node, [&](AstNode* ch) { CollectLocalNames(ch, set); });
}

bool IsPureBody(AstNode* fn, AstNode* n, const LocalNameSet& set) {
    if (!n) return true;
    auto all = [&](AstNode** items, u32 count) {
        for (u32 i = 0; i < count; ++i)
            if (!IsPureBody(fn, items[i], set)) return false;
        return true;
    };
    switch (n->kind) {
    case AST_LITERAL: case AST_CONTINUE: case AST_BREAK: return true;
    case AST_BLOCK: return all(n->block.statements, n->block.count);
    case AST_VAR_DECL: return IsPureBody(fn, n->var_decl.initializer, set);
    case AST_CONST_DECL: return IsPureBody(fn, n->const_decl.initializer, set);
    case AST_RETURN: return IsPureBody(fn, n->return_stmt.value, set);
    case AST_EXPR_STMT: return IsPureBody(fn, n->expr_stmt.expression, set);
    case AST_IF:
        return IsPureBody(fn, n->if_stmt.condition, set) && IsPureBody(fn, n->if_stmt.then_branch, set) &&
               IsPureBody(fn, n->if_stmt.else_branch, set);
    case AST_CONDITIONAL:
        return IsPureBody(fn, n->conditional.condition, set) && IsPureBody(fn, n->conditional.then_expr, set) &&
               IsPureBody(fn, n->conditional.else_expr, set);
    case AST_WHILE: return IsPureBody(fn, n->while_stmt.condition, set) && IsPureBody(fn, n->while_stmt.body, set);
    case AST_FOR:
        return IsPureBody(fn, n->for_stmt.init, set) && IsPureBody(fn, n->for_stmt.condition, set) &&
               IsPureBody(fn, n->for_stmt.step, set) && IsPureBody(fn, n->for_stmt.body, set);
    case AST_ITER:
        return IsPureBody(fn, n->iter.from, set) && IsPureBody(fn, n->iter.to, set) && IsPureBody(fn, n->iter.body, set);
    case AST_SWITCH: {
        auto& sw = n->switch_stmt;
        if (!IsPureBody(fn, sw.subject, set)) return false;
        for (u32 i = 0; i < sw.case_count; ++i)
            if (!all(sw.cases[i].values, sw.cases[i].value_count) ||
                !all(sw.cases[i].statements, sw.cases[i].statement_count))
                return false;
        return all(sw.default_statements, sw.default_count);
    }
    case AST_BINARY: return IsPureBody(fn, n->binary.left, set) && IsPureBody(fn, n->binary.right, set);
    case AST_CAST: return IsPureBody(fn, n->cast.operand, set);
    case AST_UNARY:
        if (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT)
            return n->unary.operand && n->unary.operand->kind == AST_IDENTIFIER &&
                   set.Has(n->unary.operand->identifier.name);
        return IsPureBody(fn, n->unary.operand, set);
    case AST_IDENTIFIER: return set.Has(n->identifier.name);
    case AST_ASSIGN:
        return n->assign.target && n->assign.target->kind == AST_IDENTIFIER &&
               set.Has(n->assign.target->identifier.name) && IsPureBody(fn, n->assign.value, set);
    case AST_CALL: {
        AstNode* d = n->call.resolved_decl;
        bool ok = n->call.is_pure_call ||
                  (d && d->kind == AST_FUNCTION && (d == fn || d->function.is_pure));
        return ok && all(n->call.args, n->call.arg_count);
    }
    default: return false;
    }
}

void FlagPureCalls(AstNode* node) {
    if (!node) return;
    if (node->kind == AST_CALL && !node->call.is_pure_call) {
        AstNode* d = node->call.resolved_decl;
        if (d && d->kind == AST_FUNCTION && d->function.is_pure) node->call.is_pure_call = 1;
    }
    if (node->kind == AST_CLASS) {
        auto& c = node->class_decl;
        for (u32 i = 0; i < c.method_count; ++i) FlagPureCalls(c.methods[i]);
        for (u32 i = 0; i < c.field_count; ++i) FlagPureCalls(c.fields[i]);
        return;
    }
    ForChildren(node, [&](AstNode* ch) { FlagPureCalls(ch); });
}

void MarkPureFunctions(Context* cx) {
    std::vector<AstNode*> fns;
    CollectFunctions(cx->root, &fns);
    bool marked = true;
    for (int sweep = 0; sweep < 8 && marked; ++sweep) {
        marked = false;
        for (AstNode* f : fns) {
            auto& fd = f->function;
            if (fd.is_pure || fd.is_async || !fd.body) continue;
            LocalNameSet set;
            for (u32 i = 0; i < fd.param_count; ++i) set.Add(fd.params ? fd.params[i] : nullptr);
            CollectLocalNames(fd.body, &set);
            if (set.overflow) continue;
            bool clash = false;
            for (const char* n : set.names)
                if (cx->global->Find(NameHash(n))) {
                    clash = true;
                    break;
                }
            if (clash) continue;
            if (IsPureBody(f, fd.body, set)) {
                fd.is_pure = 1;
                marked = true;
                print_info("   - pure: %s\n", fd.name ? fd.name : "<anon>");
            }
        }
    }
    FlagPureCalls(cx->root);
}

f64 NowMs() {
    using namespace std::chrono;
    return duration<f64, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

u32 SuggestionThreshold(u32 length) {
    if (length < 4) return 1;
    if (length <= 8) return length / 3;
    return 3;
}

u32 BoundedEditDistance(const char* a, const char* b, u32 limit) {
    const size_t n = strlen(a), m = strlen(b);
    std::vector<u32> prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = u32(j);
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = u32(i);
        u32 row_min = cur[0];
        for (size_t j = 1; j <= m; ++j) {
            u32 cost = a[i - 1] == b[j - 1] ? 0 : 1;
            u32 v = prev[j - 1] + cost;
            if (prev[j] + 1 < v) v = prev[j] + 1;
            if (cur[j - 1] + 1 < v) v = cur[j - 1] + 1;
            cur[j] = v;
            if (v < row_min) row_min = v;
        }
        if (row_min > limit) return limit + 1;
        std::swap(prev, cur);
    }
    return prev[m] > limit ? limit + 1 : prev[m];
}

i32 AnalyzeProgram(AstNode* root, const char* file_name, const DiagnosticSettings* diag_settings) {
    BeginDiagnostics(diag_settings, file_name, compile_published_source);
    if (!root || root->kind != AST_BLOCK) {
        ReportError(root, DIAG_INVALID_CONTROL_FLOW, "Invalid AST root.\n");
        PrintDiagnostics();
        EndDiagnostics();
        return 0;
    }
    Context cx;
    cx.root = root;
    cx.global = NewScope(&cx, nullptr, root, 0);
    cx.current = cx.global;
    print_info("==============================================\n");
    print_info("Multi-Pass Static Analysis\n");
    print_info("==============================================\n");
    const f64 t0 = NowMs();
    auto too_many = [&]() {
        if (DiagnosticErrorCount() >= MAX_RECORDED_ERRORS) {
            if (!quiet_diagnostics) {
                flush_stdout();
                fprintf(stderr, "Too many errors, stopping analysis.\n");
            }
            return true;
        }
        return false;
    };
    do {
        print_info("Pass 1/10: Creating scope structure...\n");
        BuildScopes(&cx, root);
        if (too_many()) break;
        print_info("Pass 2/10: Declaring symbols...\n");
        DeclareBuiltins(&cx);
        DeclareGlobals(&cx, root);
        ClassRules(&cx);
        if (too_many()) break;
        cx.current = cx.global;
        print_info("Pass 3/10: Resolving declared types...\n");
        ResolveDeclaredTypes(&cx, root);
        if (too_many()) break;
        cx.current = cx.global;
        print_info("Pass 4/10: Analyzing control flow...\n");
        FlowResult fr;
        Flow(&fr, &cx, root, 1);
        if (too_many()) break;
        cx.current = cx.global;
        print_info("Pass 5/10: Inferring types...\n");
        InferTypes(&cx, root);
        if (too_many()) break;
        cx.current = cx.global;
        print_info("Pass 6/10: Inferring return types...\n");
        InferReturnTypes(&cx);
        if (too_many()) break;
        cx.current = cx.global;
        print_info("Pass 7/10: Checking types...\n");
        CheckStatement(&cx, root);
        if (too_many()) break;
        cx.current = cx.global;
        print_info("Pass 8/10: Checking usage...\n");
        CheckUsage(&cx);
        if (too_many()) break;
        print_info("Pass 9/10: Running custom rules...\n");
        RunCustomRules(&cx);
        if (too_many()) break;
        print_info("Pass: Marking pure functions...\n");
        MarkPureFunctions(&cx);
        too_many();
    } while (false);
    PrintDiagnostics();
    print_info("==============================================\n");
    print_info("Analysis complete in %.2f ms\n", NowMs() - t0);
    print_info("Nodes analyzed: %d\n", int(cx.nodes_analyzed));
    const u32 errors = DiagnosticErrorCount();
    const u32 warnings = DiagnosticWarningCount();
    if (!settings.diagnostics_json && !quiet_diagnostics) {
        if (errors) printf("Errors detected: %d\n", int(errors));
        // A program that runs owns its standard output: the warning count goes beside the
        // warnings themselves, except when checking without running.
        if (warnings) fprintf(settings.check_mode_enabled ? stdout : stderr, "Warnings detected: %d\n", int(warnings));
        fflush(stdout);
    }
    print_info("==============================================\n");
    const bool werror = ActiveDiagnosticSettings().warnings_as_errors != 0;
    EndDiagnostics();
    if (errors) return 0;
    if (warnings && werror) {
        if (!settings.diagnostics_json && !quiet_diagnostics) {
            flush_stdout();
            fprintf(stderr, "%d warning(s) treated as errors (-Werror).\n", int(warnings));
        }
        return 0;
    }
    return 1;
}

}  // namespace tarvik
