// What the analyzer's passes share: the type bits, the scope tree and its symbols, the class
// summaries and the one Context that lives for one AnalyzeProgram call, the small lookups every
// pass uses, and each pass's entry point. Only the files of compiler/analysis/ include it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/analysis/analyzer.h"
#include "compiler/front/ast.h"

namespace tarvik::analysis {

// The runtime's TypeMask bits under short names, with the analyzer's own bits beside them.
constexpr u32 T_NIL = 0x1, T_CHAR = 0x2, T_FLOAT = 0x4, T_INT = 0x8, T_STRING = 0x10, T_OBJECT = 0x20,
              T_ARRAY = 0x40, T_BOOL = 0x80, T_BLOCK = 0x100, T_FUNCTION = 0x10000, T_BUILTIN = 0x20000,
              T_MODULE = 0x40000, T_BOUND = 0x100000, T_FIBER = 0x400000, T_FFI = 0x800000,
              T_CLASS = 0x1000000, T_INSTANCE = 0x2000000;
constexpr u32 T_UNKNOWN = ATYPE_UNKNOWN, T_OPTIONAL = ATYPE_OPTIONAL, T_ANY = ATYPE_ANY;
constexpr u32 T_CALLABLE = 0x930000;   // function, builtin, bound method, FFI function
constexpr u32 T_REFERENCE = 0x7F70170;  // where a nil value may go
constexpr u32 MAX_PARAMS = 16;             // parameters a function may declare
constexpr u32 MAX_FUNCTION_NESTING = 64;

struct Scope;

// A declared name: where it was declared, what kind of thing it is, its declared and inferred
// types, its parameters when it is a function, and how often it is read and written.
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
    u32 seen = 0;  // the binding walk has passed the declaration (the scope rule's "from here on")
};

// One scope of the tree made in pass 1: its symbols by name hash and in declaration order.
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

// A class of the program (pass 2): its base, and its field and method names including the
// inherited ones; `broken` when its base chain is missing or circular (its members are then
// not checked).
struct ClassInfo {
    const char* name = nullptr;
    const char* base = nullptr;
    AstNode* node = nullptr;
    std::vector<const char*> field_names;
    std::vector<AstNode*> methods;
    u32 broken = 0, done = 0, visiting = 0;
};

// How control leaves a statement (pass 4). Each field is 0 or 1.
struct FlowResult {
    u32 entered = 0;        // control could reach the statement
    u32 falls_through = 0;  // control can go on to the next statement
    u32 returns = 0;        // some path returns
    u32 throws = 0;         // some path throws
    u32 breaks = 0;         // some path breaks out of the enclosing loop or switch
    u32 continues = 0;      // some path continues the enclosing loop
};

// Everything one AnalyzeProgram call builds and the passes share: the scope tree with its
// symbols, the class summaries, the scope being walked and the walk's flags (inside a
// function, async function, class, static method, loop, switch, finally clause).
struct Context {
    AstNode* root = nullptr;
    Diagnostics* diagnostics = nullptr;  // the compilation's, where every pass reports
    std::vector<std::unique_ptr<ClassInfo>> classes;
    std::vector<std::unique_ptr<Scope>> scopes;  // creation order; [0] is the global scope
    std::vector<std::unique_ptr<Symbol>> symbol_store;
    std::unordered_map<const AstNode*, Scope*> node_scope;
    // The symbols each declaring node made (a function: its name and its parameters), and the
    // symbol each identifier stands for where it stands (null: none), from the binding walk.
    std::unordered_multimap<const AstNode*, Symbol*> declared_by;
    std::unordered_map<const AstNode*, Symbol*> bindings;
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
// (IsIdent, IsThis, IsStringKey and ForEachAstChild come with the tree, compiler/front/ast.h.)

// The hash symbols are kept under; an identifier node caches its own.
u64 NameHash(const char* name);
u64 IdentHash(AstNode* id);
bool IsEmptyBlock(const AstNode* n);
// A type mask as messages show it ("int|float").
std::string TypeText(u32 mask);
u32 PopCount(u32 v);

// A new scope under `parent`, owned by the context and found again through the node.
Scope* NewScope(Context* cx, Scope* parent, const AstNode* node, u32 is_class);
// The scope a node opened in pass 1, or null.
Scope* ScopeOf(Context* cx, const AstNode* node);

// Enters the node's scope for the lifetime of the guard (no scope: unchanged).
struct ScopeGuard {
    Context* cx;
    Scope* saved;
    ScopeGuard(Context* c, const AstNode* node) : cx(c), saved(c->current) {
        if (Scope* s = ScopeOf(c, node)) c->current = s;
    }
    ~ScopeGuard() { cx->current = saved; }
};

// A name from the current scope outwards, or null (every symbol of a scope, wherever it was
// declared in it: for a declaration's own name, a parameter or an export).
Symbol* Lookup(Context* cx, u64 h);
Symbol* LookupName(Context* cx, const char* name);
// The symbol an identifier stands for where it stands, by the scope rule (the binding walk);
// an identifier the walk did not meet (one made later) is looked up as by Lookup.
Symbol* LookupIdent(Context* cx, AstNode* id);
// The summary of a class of the program, by name or by its node; null for none.
ClassInfo* ClassByName(Context* cx, const char* name);
ClassInfo* ClassByNode(Context* cx, const AstNode* node);

// ---- what one pass uses of another ------------------------------------------------------

// Type inference (inference.cpp), also used by the type checks.
bool InNonStaticMethod(Context* cx);
u32 CombineAssignType(u32 op, u32 current, u32 value);
bool IsUserSymbol(Context* cx, const char* name);
struct BuiltinInfo {
    u32 flags, result, required, maximum;
    u32 params[7];
    u32 param_count;
};
bool LookupBuiltinFunction(const char* module, const char* function, BuiltinInfo* out);
AstNode* InferNewClass(Context* cx, AstNode* e);
bool IsExpressionKind(u32 k);

// Name suggestions for the messages of undefined names and members (suggestions.cpp).
std::string SuggestName(Context* cx, const char* name);
std::string SuggestMember(Context* cx, ClassInfo* ci, const char* name);

// ---- the passes, in the order AnalyzeProgram runs them -----------------------------------

void BuildScopes(Context* cx, AstNode* node);                 // 1: scopes.cpp
void DeclareBuiltins(Context* cx);                             // 2: declarations.cpp
void DeclareGlobals(Context* cx, AstNode* node);
void ClassRules(Context* cx);                                  //    classes.cpp
void BindNames(Context* cx);                                   //    bindings.cpp
void ResolveDeclaredTypes(Context* cx, AstNode* node);         // 3: declared_types.cpp
void Flow(FlowResult* out, Context* cx, AstNode* s, u32 in);   // 4: flow.cpp
void InferTypes(Context* cx, AstNode* node);                   // 5: inference.cpp
void InferReturnTypes(Context* cx);                            // 6: return_types.cpp
void CheckStatement(Context* cx, AstNode* node);               // 7: type_checks.cpp
void CheckUsage(Context* cx);                                  // 8: name_usage.cpp
void RunCustomRules(Context* cx);                              // 9: field_rule.cpp
void MarkPureFunctions(Context* cx);                           // 10: purity.cpp

}  // namespace tarvik::analysis
