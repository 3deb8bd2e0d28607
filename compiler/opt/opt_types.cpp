// Widening of inferred types for variables whose values change kind; see opt_types.h.
#include "compiler/opt/opt_types.h"

#include <cstring>
#include <vector>

#include "compiler/front/lexer.h"

namespace tarvik {

namespace {

struct NameKinds {
    const char* name;
    u32 kinds = 0;               // union of the kinds stored
    bool first = true;           // no store seen yet
    bool mixed = false;          // two different kinds (ints and floats together excepted)
    bool declared_type = false;  // a declaration with a type: the analyzer enforces it
    bool numeric_steps = false;  // ++, --, or a compound operator with a numeric operand
    bool wider = false;          // given a value whose kinds may be wider than its type
};

struct Collector {
    std::vector<NameKinds> names;
    NameKinds& Of(const char* name) {
        for (NameKinds& n : names)
            if (std::strcmp(n.name, name) == 0) return n;
        names.push_back(NameKinds{name});
        return names.back();
    }
};

constexpr u32 NUMBERS = TYPE_INT | TYPE_FLOAT;

u32 KindsAt(const AstNode* e, u32 depth, u32* budget);

// The returned values of a function body (nested functions are their own). One question reads
// a number of nodes at most over all the bodies it reads, so that a program calling a large
// function many times is not read as often: beyond that, a call is taken as typed.
constexpr u32 RETURN_SCAN_NODES = 4096;

struct ReturnScan {
    u32 depth;
    u32* budget;
    u32 kinds = 0;
    bool unknown = false;
    bool cut = false;
};

void ScanReturns(AstNode* n, void* p) {
    auto* scan = static_cast<ReturnScan*>(p);
    if (!n || n->kind == AST_FUNCTION || scan->cut) return;
    if (*scan->budget == 0) {
        scan->cut = true;
        return;
    }
    --*scan->budget;
    if (n->kind == AST_RETURN) {
        const u32 k = n->return_stmt.value ? KindsAt(n->return_stmt.value, scan->depth, scan->budget) : u32(TYPE_NIL);
        if (k == 0) scan->unknown = true;
        scan->kinds |= k;
    }
    VisitAstChildren(n, ScanReturns, p);
}

u32 KindsAt(const AstNode* e, u32 depth, u32* budget) {
    if (!e) return 0;
    // Calls within calls are followed a few levels only (a function may call itself).
    if (depth > 4) return e->inferred_type;
    switch (e->kind) {
    case AST_BINARY:
        if (e->binary.op == TOKEN_AND || e->binary.op == TOKEN_OR) {
            const u32 right = KindsAt(e->binary.right, depth, budget);
            return right == 0 ? 0 : u32(TYPE_BOOL) | right;
        }
        break;
    case AST_CONDITIONAL: {
        const u32 a = KindsAt(e->conditional.then_expr, depth, budget);
        const u32 b = KindsAt(e->conditional.else_expr, depth, budget);
        return a == 0 || b == 0 ? 0 : a | b;
    }
    case AST_CALL: {
        const AstNode* decl = e->call.resolved_decl;
        if (!decl || decl->kind != AST_FUNCTION || !decl->function.body) break;
        // What the call is typed as: the declared result, else the one inferred for it.
        const u32 declared = decl->function.return_type;
        const u32 typed = declared != 0 && declared != 0xFFFFFFFFu ? declared : e->inferred_type;
        if (typed == 0 || (typed & INFERRED_UNDETERMINED)) break;
        ReturnScan scan{depth + 1, budget};
        ScanReturns(decl->function.body, &scan);
        if (scan.cut) break;
        if (scan.unknown) return e->inferred_type | INFERRED_UNDETERMINED;
        const u32 beyond = scan.kinds & ~(typed | TYPE_NIL | TYPE_OPTIONAL);
        return beyond == 0 ? e->inferred_type : e->inferred_type | beyond;
    }
    default: break;
    }
    return e->inferred_type;
}

bool Unknown(u32 t) { return t == 0 || (t & INFERRED_UNDETERMINED) != 0; }

void AddKind(NameKinds& n, u32 t) {
    t &= ~u32(TYPE_OPTIONAL);
    if (Unknown(t)) {
        n.mixed = true;
        n.kinds |= INFERRED_UNDETERMINED;
        return;
    }
    if (!n.first && t != n.kinds && ((t | n.kinds) & ~NUMBERS) != 0) n.mixed = true;
    n.first = false;
    n.kinds |= t;
}

// A stored value: its inferred type, and whether it may run wider (RuntimeKinds).
void AddValue(NameKinds& n, const AstNode* value) {
    if (!value) {
        AddKind(n, TYPE_NIL);
        return;
    }
    const u32 runtime = RuntimeKinds(value);
    if (runtime != value->inferred_type) {
        n.wider = true;
        n.kinds |= runtime & ~u32(TYPE_OPTIONAL);
    }
    AddKind(n, value->inferred_type);
}

const char* TargetName(const AstNode* n) {
    return n && n->kind == AST_IDENTIFIER ? n->identifier.name : nullptr;
}

void Collect(AstNode* n, void* p) {
    if (!n) return;
    auto* c = static_cast<Collector*>(p);
    switch (n->kind) {
    case AST_VAR_DECL:
        if (n->var_decl.name && !n->var_decl.is_global) {
            NameKinds& k = c->Of(n->var_decl.name);
            if (n->var_decl.declared_type) k.declared_type = true;
            // (a declared type holds what the analyzer lets through; && and || it types as bool)
            if (n->var_decl.declared_type && n->var_decl.initializer) {
                const u32 runtime = RuntimeKinds(n->var_decl.initializer);
                if (runtime != n->var_decl.initializer->inferred_type) {
                    k.wider = true;
                    k.kinds |= (runtime | n->var_decl.declared_type) & ~u32(TYPE_OPTIONAL);
                }
            } else if (!n->var_decl.declared_type) {
                AddValue(k, n->var_decl.initializer);
            }
        }
        break;
    case AST_ASSIGN:
        if (const char* name = TargetName(n->assign.target)) {
            NameKinds& k = c->Of(name);
            const u32 value = n->assign.value ? n->assign.value->inferred_type : 0;
            if (n->assign.op == TOKEN_ASSIGN) {
                AddValue(k, n->assign.value);
            } else if (value != 0 && (value & ~NUMBERS) == 0) {
                k.numeric_steps = true;
            } else {
                AddKind(k, value);
            }
        }
        break;
    case AST_UNARY:
        if (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT)
            if (const char* name = TargetName(n->unary.operand)) c->Of(name).numeric_steps = true;
        break;
    default: break;
    }
    VisitAstChildren(n, Collect, p);
}

struct Widen {
    const NameKinds* names;
    size_t count;
};

void Apply(AstNode* n, void* p) {
    if (!n) return;
    auto* w = static_cast<Widen*>(p);
    if (n->kind == AST_IDENTIFIER && n->identifier.name) {
        for (size_t i = 0; i < w->count; i++)
            if (std::strcmp(w->names[i].name, n->identifier.name) == 0) {
                n->inferred_type = w->names[i].kinds | INFERRED_UNDETERMINED;
                break;
            }
    }
    VisitAstChildren(n, Apply, p);
}

void Function(AstNode* fn) {
    Collector c;
    if (fn->function.params)
        for (u32 i = 0; i < fn->function.param_count; i++)
            if (fn->function.params[i]) {
                NameKinds& k = c.Of(fn->function.params[i]);
                // A parameter holds what the caller passes: typed, or of unknown kind.
                if (fn->function.param_types && fn->function.param_types[i]) k.declared_type = true;
                else AddKind(k, 0);
            }
    Collect(fn->function.body, &c);
    std::vector<NameKinds> widened;
    for (NameKinds& k : c.names) {
        if (k.wider) {
            widened.push_back(k);
            continue;
        }
        if (k.declared_type) continue;
        // A char or bool stepped by a number becomes an int.
        if (k.numeric_steps && (k.kinds & (TYPE_CHAR | TYPE_BOOL))) AddKind(k, TYPE_INT);
        if (k.mixed) widened.push_back(k);
    }
    if (widened.empty()) return;
    Widen w{widened.data(), widened.size()};
    Apply(fn->function.body, &w);
}

void Find(AstNode* n, void*) {
    if (!n) return;
    if (n->kind == AST_FUNCTION && n->function.body) Function(n);
    VisitAstChildren(n, Find, nullptr);
}

}  // namespace

void WidenUnstableTypes(AstNode* root) { Find(root, nullptr); }

u32 RuntimeKinds(const AstNode* e) {
    u32 budget = RETURN_SCAN_NODES;
    return KindsAt(e, 0, &budget);
}

}  // namespace tarvik
