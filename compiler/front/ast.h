// The abstract syntax tree: the one structure that the parser builds and that the analyzer,
// the optimizer passes and the bytecode compiler read and rewrite.
//
// Ownership: a node owns its strings, arrays, records and children. Everything a node owns
// is allocated with AstAlloc / AstStrdup / AstRealloc and released with AstFree; FreeAst
// relies on that. The only borrowed pointer is the resolved declaration of an AST_CALL.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "runtime/values/value.h"

namespace tarvik {

enum AstKind : u32 {
    AST_FUNCTION = 0,
    AST_VAR_DECL = 1,
    AST_BLOCK = 2,
    AST_RETURN = 3,
    AST_IMPORT = 4,
    AST_IF = 5,
    AST_WHILE = 6,
    AST_FOR = 7,
    AST_EXPR_STMT = 8,
    AST_EXPORT = 9,
    AST_THROW = 10,
    AST_BINARY = 11,
    AST_UNARY = 12,
    AST_LITERAL = 13,
    AST_CONTINUE = 14,
    AST_THIS = 15,
    AST_OBJECT = 16,
    AST_SWITCH = 17,
    AST_FOREACH = 18,
    AST_CONST_DECL = 19,
    AST_BREAKPOINT = 20,
    AST_IDENTIFIER = 21,
    AST_CALL = 22,
    AST_ARRAY = 23,
    AST_PROPERTY = 24,
    AST_INDEX = 25,
    AST_ITER = 26,
    AST_GUARD = 27,
    AST_CAST = 28,
    AST_TRY = 29,
    AST_BREAK = 30,
    AST_CONDITIONAL = 31,
    AST_CLASS = 32,
    AST_ASSIGN = 33,
    AST_YIELD = 34,
    AST_AWAIT = 35,
    AST_NEW = 36,
    AST_ENUM = 37,
    AST_KIND_COUNT = 38,
};

enum LiteralType : u32 {
    LIT_NIL = 0,
    LIT_STRING = 1,
    LIT_INT = 2,
    LIT_FLOAT = 3,
    LIT_CHAR = 4,
    LIT_BOOL = 5,
};

// Inferred type that type inference could not determine.
constexpr u32 INFERRED_UNDETERMINED = 0x8000000;

// Nodes per compilation; the next one ends the process with status 3.
constexpr u32 MAX_AST_NODES = 100000;

// The parser refuses a tree deeper than this (counted in nodes from the root), so that every
// later pass may walk the tree recursively without exhausting the C++ stack. Nested
// constructs are already held far below it by the parser's nesting limit; only long chains
// of binary operators (which build left-deep trees) can reach it.
constexpr u32 MAX_AST_TREE_DEPTH = 1024;

struct AstNode;

struct SwitchCase {
    AstNode** values;
    u32 value_count;
    AstNode** statements;
    u32 statement_count;
};

struct ObjectEntry {
    char* key;
    AstNode* value;
};

struct AstNode {
    u32 line;
    u32 column;
    u32 end_line;
    u32 end_column;
    u32 kind;
    u32 inferred_type;
    union {
        struct {
            char* name;                // null for a function literal
            char** params;             // parameter names (entries may be null)
            u32 param_count;
            AstNode* body;
            u32 is_async;
            u32 is_static;
            u32 inline_candidate;      // set by inline marking
            u32 inline_modifier;       // the source said `inline`
            u32 is_pure;               // set by the purity pass
            u32 jit_eligible;          // set by the JIT eligibility walk
            AstNode* inline_expr;      // copy of the returned expression (inline marking)
            u32* param_types;          // one mask per parameter, or null
            char** param_class_names;  // one per parameter (entries may be null), or null
            u32 return_type;
        } function;
        struct {
            char* name;
            u32 declared_type;
            AstNode* initializer;
            u8 is_global;
            u32 slot;  // the code generator's register for it, plus 1; 0 until it has one
        } var_decl;
        struct {
            AstNode** statements;
            u32 count;
        } block;
        struct {
            AstNode* value;
        } return_stmt;
        struct {
            char* module_name;
            u32* types;         // per imported name, or null
            char* version;      // or null
            char* fingerprint;  // "sha256:..." or null
            char** names;
            char** aliases;     // or null; entries may be null
            u32 count;
        } import_decl;
        struct {
            AstNode* condition;
            AstNode* then_branch;
            AstNode* else_branch;
        } if_stmt;
        struct {
            AstNode* condition;
            AstNode* body;
            u32 is_do_while;
        } while_stmt;
        struct {
            AstNode* init;
            AstNode* condition;
            AstNode* step;
            AstNode* body;
        } for_stmt;
        struct {
            AstNode* expression;
        } expr_stmt;
        struct {
            char** local_names;
            char** exported_names;  // an entry may be the very string of its local name
            u32* types;
            u32 count;
        } export_decl;
        struct {
            AstNode* value;
            AstNode* second;  // always null from the parser
        } throw_stmt;
        struct {
            u32 op;  // TokenKind
            AstNode* left;
            AstNode* right;
        } binary;
        struct {
            u32 op;  // TOKEN_MINUS, TOKEN_BANG, TOKEN_TILDE; postfix TOKEN_INCREMENT/DECREMENT
            AstNode* operand;
            u32 extra;
        } unary;
        struct {
            char* text;
            u32 type;  // LiteralType
        } literal;
        struct {
            ObjectEntry* entries;
            u32 count;
        } object;
        struct {
            AstNode* subject;
            SwitchCase* cases;
            u32 case_count;
            AstNode** default_statements;
            u32 default_count;
        } switch_stmt;
        struct {
            char* first_name;
            char* second_name;  // or null
            AstNode* iterable;
            AstNode* body;
            u32 first_slot;   // the variables' registers, plus 1, as for var_decl.slot
            u32 second_slot;
        } foreach_stmt;
        struct {
            char* name;
            u32 declared_type;
            AstNode* initializer;
            u32 slot;  // as for var_decl.slot
        } const_decl;
        struct {
            AstNode* code;
        } breakpoint;
        struct {
            char* name;
            u64 hash;  // cached name hash, 0 until type inference fills it
        } identifier;
        struct {
            AstNode* callee;
            AstNode** args;
            u32 arg_count;
            AstNode* resolved_decl;  // borrowed, never owned
            u32 is_pure_call;
        } call;
        struct {
            AstNode** elements;
            u32 count;
        } array;
        struct {
            AstNode* object;
            AstNode* key;  // an AST_LITERAL string
        } property;
        struct {
            AstNode* object;
            AstNode* index;
        } index;
        struct {
            char* var_name;
            AstNode* from;
            AstNode* to;
            AstNode* body;
            u32 slot;  // the variable's register, plus 1, as for var_decl.slot
        } iter;
        struct {
            AstNode* expression;
        } guard;
        struct {
            u32 target_type;
            AstNode* operand;
        } cast;
        struct {
            AstNode* try_body;
            char* catch_var;
            AstNode* catch_body;
            AstNode* finally_body;
        } try_stmt;
        struct {
            AstNode* condition;
            AstNode* then_expr;
            AstNode* else_expr;
        } conditional;
        struct {
            char* name;
            AstNode** methods;  // functions and class constants, in source order
            u32 method_count;
            AstNode** fields;
            u32 field_count;
            char* base_name;  // or null
        } class_decl;
        struct {
            AstNode* target;
            AstNode* value;
            u32 op;  // TOKEN_ASSIGN, compound assignments, TOKEN_COALESCE_ASSIGN
        } assign;
        struct {
            AstNode* value;
        } yield;
        struct {
            AstNode* operand;
            u32 discard;  // 1 when `await` begins a statement
        } await_expr;
        struct {
            AstNode* class_expr;
            AstNode** args;
            u32 arg_count;
        } new_expr;
        struct {
            char* name;
            char** member_names;
            i32* member_values;
            u32 count;
        } enum_decl;
    };
};

// ---- Memory of the tree ----------------------------------------------------------------
// Every allocation owned by a node (and every token text) comes from here. Allocations are
// tagged with the current compilation generation so that an aborted compilation can release
// everything it made, including partly built trees, in one sweep.
void* AstAlloc(size_t size);                  // zero-filled
void* AstRealloc(void* block, size_t size);   // block may be null
void AstFree(void* block);                    // null does nothing
char* AstStrdup(const char* text);            // null gives null
char* AstStrndup(const char* text, size_t n);
// Starts a new generation; allocations made from now on belong to it.
u64 AstBeginGeneration();
// The generation allocations belong to now, and the way back to it: a compilation started
// inside another one begins its own and, when it ends, hands the outer one back its own.
u64 AstCurrentGeneration();
void AstResumeGeneration(u64 generation);
// Frees every allocation of that generation still alive. Used on the abort path only.
void AstFreeGeneration(u64 generation);
// Number of AST allocations alive (tests use it to check that nothing leaks).
u64 AstLiveAllocations();

// ---- Node store ------------------------------------------------------------------------
// Nodes made in the current compilation (the driver resets it).
extern u32 ast_node_count;
// Clears the count and the fault below.
void ResetAstNodeCount();
// The exit status the command line ends with after the tree code ended a compilation through
// the recovery point, having printed its own message: 3 past the node limit, 1 after meeting
// a node of no known kind; 0 otherwise (the compile driver reports the abort itself).
u32 AstAbortStatus();
// The node count and the fault of the compilation under way, taken (both cleared) by a
// compilation that starts inside it and restored when that one ends.
struct AstNodeTally {
    u32 count;
    bool internal_fault;
};
AstNodeTally AstTakeNodeTally();
void AstRestoreNodeTally(AstNodeTally tally);

AstNode* NewAstNode(u32 kind);
AstNode* CloneAst(const AstNode* node);
void FreeAst(AstNode* node);

// Owns a tree (or a subtree no longer linked anywhere) and frees it on every path out.
struct AstFreer {
    void operator()(AstNode* node) const { FreeAst(node); }
};
using AstOwner = std::unique_ptr<AstNode, AstFreer>;

using AstVisitFn = void (*)(AstNode* child, void* context);
using AstSlotFn = void (*)(AstNode** slot, void* context);
// Direct children, in the fixed order of each kind; never recursive.
void VisitAstChildren(AstNode* node, AstVisitFn callback, void* context);
void VisitAstChildSlots(AstNode* node, AstSlotFn callback, void* context);
// The same walk with any callable taking the child: f(child).
template <typename F>
void ForEachAstChild(AstNode* node, F&& f) {
    VisitAstChildren(node, [](AstNode* child, void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(child); },
                     const_cast<void*>(static_cast<const void*>(&f)));
}

// Depth of the tree in nodes (a single node is 1), measured without recursion; also gives
// the deepest node when `deepest` is not null.
u32 MeasureAstDepth(const AstNode* root, const AstNode** deepest);

// Name of a kind ("AST_BINARY"), or "AST_?" outside 0..37.
const char* AstKindName(u32 kind);

// ---- Small questions every stage asks ----------------------------------------------------
// An identifier with this name.
inline bool IsIdent(const AstNode* n, const char* name) {
    return n && n->kind == AST_IDENTIFIER && n->identifier.name && std::strcmp(n->identifier.name, name) == 0;
}
// `this`, as the keyword or as a name.
inline bool IsThis(const AstNode* n) { return n && (n->kind == AST_THIS || IsIdent(n, "this")); }
// A property key that is a literal text (obj.name rather than obj[expr]).
inline bool IsStringKey(const AstNode* key) {
    return key && key->kind == AST_LITERAL && key->literal.type == LIT_STRING && key->literal.text;
}

}  // namespace tarvik
