// Loop-invariant code motion. An expression moves out of a loop only when evaluating it early
// (once, before the loop, even when the loop body never runs or the expression sat under a
// condition) cannot be told apart from evaluating it in place: it reads only locals and
// parameters of the function that the loop never writes or declares, it contains no call,
// no property or index read, and every operator in it is one that cannot raise on operands
// of its known numeric type (no division, remainder or power). The loop is wrapped in a
// block that declares the temporaries first.
#include "compiler/opt/opt_licm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "compiler/front/lexer.h"
#include "compiler/front/scope_rule.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"

namespace tarvik {

namespace {

constexpr size_t MAX_FUNCTION_NAMES = 96;  // leaves room for temporaries below the local limit
constexpr size_t MAX_LOOP_NAMES = 128;
constexpr u32 MAX_TEMPS = 16;

struct NameSet {
    std::vector<const char*> names;
    bool overflow = false;
    size_t limit;
    explicit NameSet(size_t l) : limit(l) {}
    bool Has(const char* n) const {
        if (!n) return false;
        for (const char* s : names)
            if (std::strcmp(s, n) == 0) return true;
        return false;
    }
    // Returns false when the name was already there.
    bool Add(const char* n) {
        if (!n || !*n) return true;
        if (Has(n)) return false;
        if (names.size() >= limit) {
            overflow = true;
            return true;
        }
        names.push_back(n);
        return true;
    }
};

void CollectFunctionNames(AstNode* n, NameSet* set, bool* has_global) {
    if (!n) return;
    switch (n->kind) {
    case AST_FUNCTION: return;  // nested functions have their own names
    case AST_VAR_DECL:
        if (n->var_decl.is_global) *has_global = true;
        set->Add(n->var_decl.name);
        break;
    case AST_CONST_DECL: set->Add(n->const_decl.name); break;
    case AST_ITER: set->Add(n->iter.var_name); break;
    case AST_FOREACH:
        set->Add(n->foreach_stmt.first_name);
        set->Add(n->foreach_stmt.second_name);
        break;
    case AST_TRY: set->Add(n->try_stmt.catch_var); break;
    default: break;
    }
    struct Ctx {
        NameSet* set;
        bool* has_global;
    } ctx{set, has_global};
    VisitAstChildren(
        n,
        [](AstNode* c, void* p) {
            auto* x = static_cast<Ctx*>(p);
            CollectFunctionNames(c, x->set, x->has_global);
        },
        &ctx);
}

const char* BaseName(AstNode* n) {
    while (n) {
        if (n->kind == AST_IDENTIFIER) return n->identifier.name;
        if (n->kind == AST_PROPERTY) n = n->property.object;
        else if (n->kind == AST_INDEX) n = n->index.object;
        else return nullptr;
    }
    return nullptr;
}

struct LoopEffects {
    NameSet written{MAX_LOOP_NAMES};
    NameSet declared{MAX_LOOP_NAMES};
    bool opaque = false;  // something the pass does not follow (yield, await, this)
};

void CollectEffects(AstNode* n, void* p) {
    if (!n) return;
    auto* e = static_cast<LoopEffects*>(p);
    auto decl = [&](const char* name) {
        if (!e->declared.Add(name)) e->written.Add(name);
        e->written.Add(name);
    };
    switch (n->kind) {
    case AST_ASSIGN: e->written.Add(BaseName(n->assign.target)); break;
    case AST_UNARY:
        if (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT) e->written.Add(BaseName(n->unary.operand));
        break;
    case AST_VAR_DECL: decl(n->var_decl.name); break;
    case AST_CONST_DECL: decl(n->const_decl.name); break;
    case AST_FOREACH:
        decl(n->foreach_stmt.first_name);
        decl(n->foreach_stmt.second_name);
        break;
    case AST_ITER: decl(n->iter.var_name); break;
    case AST_TRY: decl(n->try_stmt.catch_var); break;
    case AST_YIELD:
    case AST_AWAIT: e->opaque = true; break;
    default: break;
    }
    VisitAstChildren(n, CollectEffects, p);
}

// Operators that never raise on two ints (results wrap) or, for + - * and comparisons, on
// two floats.
bool SafeBinary(const AstNode* n) {
    const u32 l = n->binary.left ? n->binary.left->inferred_type : 0;
    const u32 r = n->binary.right ? n->binary.right->inferred_type : 0;
    const bool ints = l == TYPE_INT && r == TYPE_INT;
    const bool floats = (l == TYPE_FLOAT || l == TYPE_INT) && (r == TYPE_FLOAT || r == TYPE_INT);
    switch (n->binary.op) {
    case TOKEN_PLUS:
    case TOKEN_MINUS:
    case TOKEN_STAR:
    case TOKEN_LT:
    case TOKEN_GT:
    case TOKEN_LE:
    case TOKEN_GE: return floats;
    case TOKEN_AMP:
    case TOKEN_PIPE:
    case TOKEN_CARET:
    case TOKEN_SHL:
    case TOKEN_SHR: return ints;
    default: return false;
    }
}

struct Scan {
    u32 nodes = 0;
    bool ok = true;
};

// The identifiers of a function that stand for one of its locals or parameters where they
// stand, by the scope rule: a name that a local of the function has elsewhere (a later or
// sibling block's) may stand for a global there, which the loop may change.
using LocalRefs = std::unordered_set<const AstNode*>;

struct LocalRefWalk final : ScopeWalker {
    const AstNode* function;
    LocalRefs* refs;
    std::vector<const char*> bound;
    std::vector<size_t> marks;
    LocalRefWalk(const AstNode* fn, LocalRefs* out) : function(fn), refs(out) {}
    bool Enters(AstNode* node) override { return node == function; }  // not nested functions
    void OpenScope(AstNode*) override { marks.push_back(bound.size()); }
    void CloseScope(AstNode*) override {
        bound.resize(marks.back());
        marks.pop_back();
    }
    void Declare(const char* name, AstNode*, ScopeDeclKind kind) override {
        if (kind != SCOPE_DECL_FUNCTION && kind != SCOPE_DECL_CLASS) bound.push_back(name);
    }
    void Reference(AstNode* id) override {
        const char* name = id->identifier.name;
        for (const char* b : bound)
            if (name && std::strcmp(b, name) == 0) {
                refs->insert(id);
                return;
            }
    }
};

// The expression may move: safe operators over literals and the function's own unwritten
// locals; counts its nodes.
void Check(const AstNode* n, const LocalRefs& locals, const LoopEffects& fx, Scan* s) {
    if (!s->ok) return;
    if (!n) {
        s->ok = false;
        return;
    }
    s->nodes++;
    switch (n->kind) {
    case AST_LITERAL:
        if (n->literal.type != LIT_INT && n->literal.type != LIT_FLOAT) s->ok = false;
        return;
    case AST_IDENTIFIER: {
        const char* name = n->identifier.name;
        if (!name || !locals.count(n) || fx.written.Has(name) || fx.declared.Has(name) ||
            (n->inferred_type != TYPE_INT && n->inferred_type != TYPE_FLOAT))
            s->ok = false;
        return;
    }
    case AST_BINARY:
        if (!SafeBinary(n)) {
            s->ok = false;
            return;
        }
        Check(n->binary.left, locals, fx, s);
        Check(n->binary.right, locals, fx, s);
        return;
    case AST_UNARY:
        if (n->unary.op != TOKEN_MINUS || !n->unary.operand ||
            (n->unary.operand->inferred_type != TYPE_INT && n->unary.operand->inferred_type != TYPE_FLOAT)) {
            s->ok = false;
            return;
        }
        Check(n->unary.operand, locals, fx, s);
        return;
    default: s->ok = false; return;
    }
}

struct Temp {
    AstNode* expr;
    std::string name;
};

struct TempContext {
    const LocalRefs* locals;
    const LoopEffects* fx;
    u32* temp_counter;  // numbers the temporaries of the whole run
    std::vector<Temp> temps;
};

AstNode* MakeIdent(const std::string& name, const AstNode* at) {
    AstNode* id = NewAstNode(AST_IDENTIFIER);
    id->identifier.name = AstStrdup(name.c_str());
    id->line = at->line;
    id->column = at->column;
    id->inferred_type = at->inferred_type;
    return id;
}

void IntroduceTemps(AstNode** slot, void* p);

void IntroduceTemps(AstNode** slot, void* p) {
    auto* c = static_cast<TempContext*>(p);
    AstNode* n = *slot;
    if (!n) return;
    switch (n->kind) {
    case AST_FUNCTION:
    case AST_TRY:
    case AST_CLASS: return;
    case AST_UNARY:
        if (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT) return;
        break;
    case AST_ASSIGN: IntroduceTemps(&n->assign.value, p); return;
    default: break;
    }
    if (n->kind == AST_BINARY && (n->inferred_type == TYPE_INT || n->inferred_type == TYPE_FLOAT)) {
        Scan s;
        Check(n, *c->locals, *c->fx, &s);
        if (s.ok && s.nodes >= 5) {
            for (const Temp& t : c->temps)
                if (AstEqual(t.expr, n)) {
                    *slot = MakeIdent(t.name, n);
                    FreeAst(n);
                    return;
                }
            if (c->temps.size() >= MAX_TEMPS) return;
            char name[32];
            std::snprintf(name, sizeof name, "%ccse%d", COMPILER_TEMPORARY_MARK, int((*c->temp_counter)++));
            c->temps.push_back({n, name});
            *slot = MakeIdent(name, n);
            return;
        }
    }
    VisitAstChildSlots(n, IntroduceTemps, p);
}

// Returns the block that replaces the loop, or null.
AstNode* HoistExpressions(AstNode* loop, const LocalRefs& locals, u32* temp_counter) {
    LoopEffects fx;
    CollectEffects(loop, &fx);
    if (fx.written.overflow || fx.declared.overflow || fx.opaque) return nullptr;
    TempContext c{&locals, &fx, temp_counter, {}};
    switch (loop->kind) {
    case AST_WHILE:
        if (loop->while_stmt.is_do_while) return nullptr;
        IntroduceTemps(&loop->while_stmt.condition, &c);
        IntroduceTemps(&loop->while_stmt.body, &c);
        break;
    case AST_FOR:
        IntroduceTemps(&loop->for_stmt.condition, &c);
        IntroduceTemps(&loop->for_stmt.step, &c);
        IntroduceTemps(&loop->for_stmt.body, &c);
        break;
    case AST_FOREACH: IntroduceTemps(&loop->foreach_stmt.body, &c); break;
    case AST_ITER: IntroduceTemps(&loop->iter.body, &c); break;
    default: return nullptr;
    }
    if (c.temps.empty()) return nullptr;
    AstNode* block = NewAstNode(AST_BLOCK);
    block->line = loop->line;
    block->column = loop->column;
    block->block.count = u32(c.temps.size() + 1);
    block->block.statements = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*) * block->block.count));
    for (size_t i = 0; i < c.temps.size(); i++) {
        AstNode* d = NewAstNode(AST_VAR_DECL);
        d->line = loop->line;
        d->var_decl.name = AstStrdup(c.temps[i].name.c_str());
        d->var_decl.initializer = c.temps[i].expr;
        d->inferred_type = c.temps[i].expr->inferred_type;
        block->block.statements[i] = d;
    }
    block->block.statements[c.temps.size()] = loop;
    print_info("   [LICM] Hoisted %d invariant subexpression(s) from loop at line %d\n", int(c.temps.size()),
               int(loop->line));
    return block;
}

AstNode* LoopBody(AstNode* loop) {
    switch (loop->kind) {
    case AST_WHILE: return loop->while_stmt.body;
    case AST_FOR: return loop->for_stmt.body;
    case AST_FOREACH: return loop->foreach_stmt.body;
    case AST_ITER: return loop->iter.body;
    default: return nullptr;
    }
}

// Every declaration of the function, each name as often as it is declared (parameters too),
// not counting nested functions.
void CollectDeclarations(AstNode* n, void* p) {
    if (!n) return;
    auto* names = static_cast<std::vector<const char*>*>(p);
    switch (n->kind) {
    case AST_FUNCTION: return;
    case AST_VAR_DECL: names->push_back(n->var_decl.name); break;
    case AST_CONST_DECL: names->push_back(n->const_decl.name); break;
    case AST_ITER: names->push_back(n->iter.var_name); break;
    case AST_FOREACH:
        names->push_back(n->foreach_stmt.first_name);
        names->push_back(n->foreach_stmt.second_name);
        break;
    case AST_TRY: names->push_back(n->try_stmt.catch_var); break;
    default: break;
    }
    VisitAstChildren(n, CollectDeclarations, p);
}

struct FunctionInfo {
    u32* temp_counter;  // of the whole run
    NameSet names{MAX_FUNCTION_NAMES};
    LocalRefs locals;
    std::vector<const char*> declarations;
    u32 DeclarationCount(const char* name) const {
        u32 k = 0;
        for (const char* d : declarations)
            if (d && std::strcmp(d, name) == 0) k++;
        return k;
    }
};

// Names assigned or stepped with ++ / -- anywhere in the subtree (nested functions too).
void CollectAssigned(AstNode* n, void* p) {
    if (!n) return;
    auto* set = static_cast<NameSet*>(p);
    if (n->kind == AST_ASSIGN) set->Add(BaseName(n->assign.target));
    if (n->kind == AST_UNARY && (n->unary.op == TOKEN_INCREMENT || n->unary.op == TOKEN_DECREMENT))
        set->Add(BaseName(n->unary.operand));
    VisitAstChildren(n, CollectAssigned, p);
}

struct MentionSearch {
    const char* name;
    bool found = false;
};

void MentionVisit(AstNode* n, void* p) {
    auto* m = static_cast<MentionSearch*>(p);
    if (!n || m->found) return;
    if (n->kind == AST_IDENTIFIER && n->identifier.name && std::strcmp(n->identifier.name, m->name) == 0) {
        m->found = true;
        return;
    }
    VisitAstChildren(n, MentionVisit, p);
}

bool Mentions(AstNode* n, const char* name) {
    MentionSearch m{name};
    MentionVisit(n, &m);
    return m.found;
}

// Moves `let` declarations of the loop's body whose value cannot change between iterations in
// front of the loop: the initializer passes the same test as a temporary (safe operators over
// unwritten numeric locals, so evaluating it early or when the loop runs no iteration changes
// nothing), the name is declared nowhere else in the function and never assigned, and nothing
// in the loop before the declaration names it. Returns the block that replaces the loop, or null.
AstNode* HoistLets(AstNode* loop, const FunctionInfo& fn) {
    AstNode* body = LoopBody(loop);
    if (!body || body->kind != AST_BLOCK || body->block.count == 0) return nullptr;
    LoopEffects fx;
    CollectEffects(loop, &fx);
    if (fx.written.overflow || fx.declared.overflow || fx.opaque) return nullptr;
    NameSet assigned(MAX_LOOP_NAMES);
    CollectAssigned(loop, &assigned);
    if (assigned.overflow) return nullptr;
    // The parts of the loop that run before its body.
    AstNode* heads[3] = {nullptr, nullptr, nullptr};
    switch (loop->kind) {
    case AST_WHILE: heads[0] = loop->while_stmt.condition; break;
    case AST_FOR:
        heads[0] = loop->for_stmt.init;
        heads[1] = loop->for_stmt.condition;
        heads[2] = loop->for_stmt.step;
        break;
    case AST_FOREACH: heads[0] = loop->foreach_stmt.iterable; break;
    case AST_ITER:
        heads[0] = loop->iter.from;
        heads[1] = loop->iter.to;
        break;
    default: return nullptr;
    }
    auto& b = body->block;
    std::vector<AstNode*> moved, kept;
    for (u32 i = 0; i < b.count; i++) {
        AstNode* st = b.statements[i];
        bool moves = false;
        if (st && st->kind == AST_VAR_DECL && !st->var_decl.is_global && st->var_decl.name &&
            st->var_decl.initializer && fn.DeclarationCount(st->var_decl.name) == 1 &&
            !assigned.Has(st->var_decl.name)) {
            const char* name = st->var_decl.name;
            Scan scan;
            Check(st->var_decl.initializer, fn.locals, fx, &scan);
            moves = scan.ok;
            for (AstNode* h : heads) moves = moves && !Mentions(h, name);
            for (u32 j = 0; j < i && moves; j++) moves = !Mentions(b.statements[j], name);
        }
        (moves ? moved : kept).push_back(st);
    }
    if (moved.empty()) return nullptr;
    for (size_t i = 0; i < kept.size(); i++) b.statements[i] = kept[i];
    b.count = u32(kept.size());
    AstNode* block = NewAstNode(AST_BLOCK);
    block->line = loop->line;
    block->column = loop->column;
    block->block.count = u32(moved.size() + 1);
    block->block.statements = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*) * block->block.count));
    for (size_t i = 0; i < moved.size(); i++) block->block.statements[i] = moved[i];
    block->block.statements[moved.size()] = loop;
    print_info("   [LICM] Hoisted %d invariant let(s) from loop at line %d\n", int(moved.size()), int(loop->line));
    return block;
}

void ProcessBlock(AstNode* block, const FunctionInfo& fn) {
    if (!block || block->kind != AST_BLOCK) return;
    for (u32 i = 0; i < block->block.count; i++) {
        AstNode*& st = block->block.statements[i];
        if (!st) continue;
        switch (st->kind) {
        case AST_BLOCK: ProcessBlock(st, fn); break;
        case AST_IF:
            ProcessBlock(st->if_stmt.then_branch, fn);
            ProcessBlock(st->if_stmt.else_branch, fn);
            break;
        case AST_TRY:
            ProcessBlock(st->try_stmt.try_body, fn);
            ProcessBlock(st->try_stmt.catch_body, fn);
            ProcessBlock(st->try_stmt.finally_body, fn);
            break;
        case AST_WHILE:
        case AST_FOR:
        case AST_FOREACH:
        case AST_ITER: {
            AstNode* loop = st;
            // The loop's own slot: the statement itself, or the last of the block of moved lets.
            AstNode** slot = &st;
            if (AstNode* lets = HoistLets(loop, fn)) {
                st = lets;
                slot = &lets->block.statements[lets->block.count - 1];
            }
            if (AstNode* wrapped = HoistExpressions(loop, fn.locals, fn.temp_counter)) *slot = wrapped;
            ProcessBlock(LoopBody(loop), fn);
            break;
        }
        default: break;
        }
    }
}

void ProcessFunction(AstNode* fn, u32* temp_counter) {
    FunctionInfo info;
    info.temp_counter = temp_counter;
    bool has_global = false;
    for (u32 i = 0; i < fn->function.param_count; i++) {
        info.names.Add(fn->function.params[i]);
        info.declarations.push_back(fn->function.params[i]);
    }
    CollectFunctionNames(fn->function.body, &info.names, &has_global);
    if (info.names.overflow || has_global) return;
    CollectDeclarations(fn->function.body, &info.declarations);
    LocalRefWalk walk(fn, &info.locals);
    WalkScopes(fn, &walk);
    print_info("   [LICM] Processing function '%s'\n", fn->function.name ? fn->function.name : "<anon>");
    ProcessBlock(fn->function.body, info);
}

void FindFunctions(AstNode* n, u32* temp_counter) {
    if (!n) return;
    switch (n->kind) {
    case AST_BLOCK:
        for (u32 i = 0; i < n->block.count; i++) FindFunctions(n->block.statements[i], temp_counter);
        break;
    case AST_CLASS:
        for (u32 i = 0; i < n->class_decl.method_count; i++) FindFunctions(n->class_decl.methods[i], temp_counter);
        break;
    case AST_VAR_DECL: FindFunctions(n->var_decl.initializer, temp_counter); break;
    case AST_CONST_DECL: FindFunctions(n->const_decl.initializer, temp_counter); break;
    case AST_FUNCTION:
        if (n->function.body) {
            ProcessFunction(n, temp_counter);
            FindFunctions(n->function.body, temp_counter);
        }
        break;
    default: break;
    }
}

}  // namespace

bool AstEqual(const AstNode* a, const AstNode* b) {
    if (a == b) return true;
    if (!a || !b || a->kind != b->kind) return false;
    switch (a->kind) {
    case AST_BINARY:
        return a->binary.op == b->binary.op && AstEqual(a->binary.left, b->binary.left) &&
               AstEqual(a->binary.right, b->binary.right);
    case AST_UNARY:
        return a->unary.op == b->unary.op && a->unary.extra == b->unary.extra &&
               AstEqual(a->unary.operand, b->unary.operand);
    case AST_LITERAL:
        if (a->literal.type != b->literal.type) return false;
        if (!a->literal.text || !b->literal.text) return a->literal.text == b->literal.text;
        return std::strcmp(a->literal.text, b->literal.text) == 0;
    case AST_IDENTIFIER:
        return a->identifier.name && b->identifier.name && std::strcmp(a->identifier.name, b->identifier.name) == 0;
    case AST_CONDITIONAL:
        return AstEqual(a->conditional.condition, b->conditional.condition) &&
               AstEqual(a->conditional.then_expr, b->conditional.then_expr) &&
               AstEqual(a->conditional.else_expr, b->conditional.else_expr);
    default: return false;
    }
}

void HoistLoopInvariants(AstNode* root) {
    u32 temp_counter = 0;
    FindFunctions(root, &temp_counter);
}

}  // namespace tarvik
