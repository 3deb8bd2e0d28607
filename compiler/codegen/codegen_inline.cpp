// Inline expansion of calls to top-level functions: a marked candidate's single returned
// expression with the arguments put in place of the parameters, or the whole body of an
// `inline` function with every parameter turned into a fresh local of the caller.
#include <cstdio>
#include <cstring>
#include <vector>

#include "compiler/codegen/codegen.h"
#include "compiler/codegen/class_registry.h"
#include "compiler/diagnostics.h"
#include "compiler/front/lexer.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/opcodes.h"

namespace tarvik {

namespace {

constexpr u32 MAX_INLINE_DEPTH = 8;

// One level of inline expansion, counted for as long as the expansion runs.
struct DepthCount {
    u32* depth;
    explicit DepthCount(u32* d) : depth(d) { ++*depth; }
    ~DepthCount() { --*depth; }
    DepthCount(const DepthCount&) = delete;
    DepthCount& operator=(const DepthCount&) = delete;
};

bool IsParam(const AstNode* fn, const char* name) {
    for (u32 i = 0; i < fn->function.param_count; i++)
        if (fn->function.params[i] && strcmp(fn->function.params[i], name) == 0) return true;
    return false;
}

bool Same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

void Sub(AstNode** slot, const char* name, const AstNode* replacement, bool active) {
    if (!*slot) return;
    AstNode* old = *slot;
    AstNode* fresh = SubstituteIdentifier(old, name, replacement, active);
    if (fresh != old) {
        FreeAst(old);
        *slot = fresh;
    }
}

void SubList(AstNode** items, u32 count, const char* name, const AstNode* replacement, bool active) {
    for (u32 i = 0; i < count; i++) Sub(&items[i], name, replacement, active);
}

bool DeclaresName(const AstNode* s, const char* name) {
    if (!s) return false;
    if (s->kind == AST_VAR_DECL) return Same(s->var_decl.name, name);
    if (s->kind == AST_CONST_DECL) return Same(s->const_decl.name, name);
    return false;
}

struct ConflictScan {
    const LocalTable* locals;
    const AstNode* decl;
    bool found;
};

bool CallerLocal(const ConflictScan* s, const char* name) {
    return name && FindLocalInnermost(s->locals, name) >= 0;
}

void ConflictWalk(AstNode* node, ConflictScan* s);

void ConflictVisit(AstNode* child, void* context) {
    ConflictScan* s = static_cast<ConflictScan*>(context);
    if (child && !s->found) ConflictWalk(child, s);
}

void ConflictWalk(AstNode* node, ConflictScan* s) {
    switch (node->kind) {
    case AST_VAR_DECL: if (CallerLocal(s, node->var_decl.name)) s->found = true; break;
    case AST_CONST_DECL: if (CallerLocal(s, node->const_decl.name)) s->found = true; break;
    case AST_ITER: if (CallerLocal(s, node->iter.var_name)) s->found = true; break;
    case AST_FOREACH:
        if (CallerLocal(s, node->foreach_stmt.first_name) || CallerLocal(s, node->foreach_stmt.second_name))
            s->found = true;
        break;
    case AST_TRY: if (CallerLocal(s, node->try_stmt.catch_var)) s->found = true; break;
    case AST_IDENTIFIER:
        if (!IsParam(s->decl, node->identifier.name) && CallerLocal(s, node->identifier.name)) s->found = true;
        break;
    default: break;
    }
    if (!s->found) VisitAstChildren(node, ConflictVisit, s);
}

struct ReturnScan {
    bool found;
};

void ReturnVisit(AstNode* child, void* context) {
    ReturnScan* s = static_cast<ReturnScan*>(context);
    if (!child || s->found || child->kind == AST_FUNCTION) return;
    if (child->kind == AST_RETURN) {
        s->found = true;
        return;
    }
    VisitAstChildren(child, ReturnVisit, s);
}

bool IsIdentOrLiteral(const AstNode* n) { return n->kind == AST_IDENTIFIER || n->kind == AST_LITERAL; }

// What a candidate's expression does besides reading (outside the function literals in it,
// whose bodies do not run where they stand), whether a name in it that is no parameter
// means a member of the class whose method makes the call, which parameters the function
// literals in it read, and the names those literals declare.
struct ExpressionScan {
    CodegenState* cg;
    const AstNode* decl;
    bool in_function;
    bool assigns;        // an assignment
    bool runs_code;      // a call, a `new` or an await: other code runs in the middle
    bool names_members;  // a name the method would read as a field or method of `this`
    u64 captured;        // bit i: a function literal reads parameter i (the first 64)
    std::vector<const char*> declared;  // parameters and declarations of the function literals

    bool Declares(const char* name) const {
        for (const char* d : declared)
            if (Same(d, name)) return true;
        return false;
    }
};

i32 ParamIndex(const AstNode* fn, const char* name) {
    for (u32 i = 0; i < fn->function.param_count; i++)
        if (Same(fn->function.params[i], name)) return i32(i);
    return -1;
}

// The names a statement or function literal inside the expression binds.
void NoteDeclared(const AstNode* n, ExpressionScan* s) {
    auto add = [s](const char* name) {
        if (name) s->declared.push_back(name);
    };
    switch (n->kind) {
    case AST_FUNCTION:
        add(n->function.name);
        for (u32 i = 0; i < n->function.param_count; i++) add(n->function.params[i]);
        break;
    case AST_VAR_DECL: add(n->var_decl.name); break;
    case AST_CONST_DECL: add(n->const_decl.name); break;
    case AST_ITER: add(n->iter.var_name); break;
    case AST_FOREACH:
        add(n->foreach_stmt.first_name);
        add(n->foreach_stmt.second_name);
        break;
    case AST_TRY: add(n->try_stmt.catch_var); break;
    default: break;
    }
}

void ScanVisit(AstNode* child, void* context) {
    if (!child) return;
    auto* s = static_cast<ExpressionScan*>(context);
    NoteDeclared(child, s);
    if (child->kind == AST_FUNCTION) {
        const bool outer = s->in_function;
        s->in_function = true;
        VisitAstChildren(child, ScanVisit, context);
        s->in_function = outer;
        return;
    }
    if (!s->in_function) {
        if (child->kind == AST_ASSIGN) s->assigns = true;
        if (child->kind == AST_CALL || child->kind == AST_NEW || child->kind == AST_AWAIT) s->runs_code = true;
    } else if (child->kind == AST_IDENTIFIER && s->decl) {
        // Counted also where a literal declares the name again: the check stays on the safe side.
        const i32 i = ParamIndex(s->decl, child->identifier.name);
        if (i >= 0 && i < 64) s->captured |= u64(1) << i;
    }
    if (child->kind == AST_IDENTIFIER && s->cg->class_context.class_name && child->identifier.name && s->decl &&
        !IsParam(s->decl, child->identifier.name) &&
        (IsClassField(s->cg, child->identifier.name) || IsClassMethod(s->cg, child->identifier.name)))
        s->names_members = true;
    VisitAstChildren(child, ScanVisit, context);
}

// Whether a top-level statement runs no script code when the top level runs it: a function,
// class or enum declaration (an enum's members are integer constants), an import or export,
// or a declaration whose value runs nothing.
bool RunsNoCodeAtTopLevel(CodegenState* cg, const AstNode* s) {
    if (!s) return true;
    const AstNode* value = nullptr;
    switch (s->kind) {
    case AST_FUNCTION:
    case AST_CLASS:
    case AST_ENUM:
    case AST_IMPORT:
    case AST_EXPORT: return true;
    case AST_VAR_DECL: value = s->var_decl.initializer; break;
    case AST_CONST_DECL: value = s->const_decl.initializer; break;
    default: return false;
    }
    ExpressionScan scan{cg, nullptr, false, false, false, false, 0, {}};
    ScanVisit(const_cast<AstNode*>(value), &scan);
    return !scan.runs_code && !scan.assigns;
}

// The expanded expression must give what the call gives; these cases of the substitution
// would not, so their calls stay calls:
// - an assignment in the expression: an assignment to a parameter would store into the
//   caller's variable (or a global) instead of the callee's own copy;
// - a parameter with a declared type and an argument not known to be of that type: the call
//   refuses it with error 3, the expression would compute with it;
// - a global named as an argument of an expression in which other code runs: the call
//   reads the global once, before that code may change it; the expression would read it
//   afterwards. The caller's locals cannot change that way (closures hold copies);
// - a name of the expression that the calling method's class has as a field or method: the
//   function reads the global of that name, the method would read the member;
// - a name argument that a function literal of the expression declares: the literal would
//   read its own variable where the function reads the argument;
// - a parameter that a function literal of the expression reads, given a name that is no
//   local of the caller (a global, a member): the literal holds a copy of the parameter taken
//   at the call, the expansion would read the global or member whenever the literal runs.
bool SubstitutionKeepsMeaning(CodegenState* cg, const AstNode* call, const AstNode* decl, const LocalTable* locals) {
    auto& fn = decl->function;
    ExpressionScan effects{cg, decl, false, false, false, false, 0, {}};
    ScanVisit(fn.inline_expr, &effects);
    if (effects.assigns || effects.names_members) return false;
    for (u32 i = 0; i < call->call.arg_count; i++) {
        const AstNode* arg = call->call.args[i];
        const u32 mask = fn.param_types ? fn.param_types[i] & ~u32(TYPE_OPTIONAL) : 0;
        const bool typed = mask != 0 && mask != (0xFFFFFFFFu & ~u32(TYPE_OPTIONAL));
        if (typed && (arg->inferred_type == 0 || (arg->inferred_type & ~mask) != 0)) return false;
        if (arg->kind != AST_IDENTIFIER) continue;
        const bool caller_local = locals && FindLocalInnermost(locals, arg->identifier.name) >= 0;
        if (effects.runs_code && !caller_local) return false;
        if (effects.Declares(arg->identifier.name)) return false;
        const bool captured = i >= 64 || (effects.captured >> i) & 1;
        if (captured && !caller_local) return false;
    }
    return true;
}

AstNode* MakeIdentifier(const char* name, u32 line) {
    AstNode* n = NewAstNode(AST_IDENTIFIER);
    n->identifier.name = AstStrdup(name);
    n->line = line;
    return n;
}

// The expression with each parameter replaced by its argument, all at once: an argument
// that names another parameter (c(b, a) for fn c(a, b)) stays the caller's name. Each
// parameter first becomes a name no program can spell, then that name becomes the argument.
AstNode* SubstituteArguments(const AstNode* call, const AstNode* decl) {
    auto& fn = decl->function;
    AstNode* expr = CloneAst(fn.inline_expr);
    char placeholder[32];
    for (u32 i = 0; i < fn.param_count; i++) {
        snprintf(placeholder, sizeof placeholder, "\x01" "arg%u", i);
        AstNode* stand_in = MakeIdentifier(placeholder, call->line);
        Sub(&expr, fn.params[i], stand_in, true);
        FreeAst(stand_in);
    }
    for (u32 i = 0; i < fn.param_count; i++) {
        snprintf(placeholder, sizeof placeholder, "\x01" "arg%u", i);
        Sub(&expr, placeholder, call->call.args[i], true);
    }
    return expr;
}

// Candidate: the returned expression with the arguments in place of the parameters.
bool ExpandCandidate(CodegenState* cg, AstNode* call, AstNode* decl, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    auto& fn = decl->function;
    if (!fn.inline_expr || cg->inline_candidate_depth >= MAX_INLINE_DEPTH) return false;
    if (call->call.arg_count != fn.param_count) return false;
    for (u32 i = 0; i < call->call.arg_count; i++)
        if (!IsIdentOrLiteral(call->call.args[i])) return false;
    if (CheckInlineConflicts(fn.inline_expr, locals, decl)) return false;
    if (!SubstitutionKeepsMeaning(cg, call, decl, locals)) return false;
    print_info("  - [Optimization] Inlining function '%s'\n", fn.name);
    AstNode* expr = SubstituteArguments(call, decl);
    AstOwner owned(expr);
    DepthCount depth(&cg->inline_candidate_depth);
    CompileNode(cg, expr, chunk, locals, loop);
    return true;
}

// `inline` function: the whole body, each parameter a fresh local of the caller initialised
// with its argument, or with nil when the call leaves it out (so that a store into the
// parameter never reaches a variable of the caller).
bool ExpandInline(CodegenState* cg, AstNode* call, AstNode* decl, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    auto& fn = decl->function;
    if (cg->inline_depth >= MAX_INLINE_DEPTH || call->call.arg_count > fn.param_count || !fn.body) return false;
    if (CheckInlineConflicts(fn.body, locals, decl)) return false;
    DepthCount depth(&cg->inline_depth);
    AstNode* block = CloneAst(fn.body);
    if (block->kind != AST_BLOCK) {
        AstNode* wrapper = NewAstNode(AST_BLOCK);
        wrapper->line = block->line;
        wrapper->column = block->column;
        wrapper->block.statements = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*)));
        wrapper->block.statements[0] = block;
        wrapper->block.count = 1;
        block = wrapper;
    }
    AstOwner owned(block);  // a block: the substitutions below never replace it
    u32 n = fn.param_count;
    AstNode** decls = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*) * (n > 0 ? n : 1)));
    for (u32 i = 0; i < n; i++) {
        char fresh[64];
        snprintf(fresh, sizeof fresh, "%cinl_%s_%d", COMPILER_TEMPORARY_MARK, fn.params[i] ? fn.params[i] : "",
                 int(cg->temp_counter++));
        AstNode* ident = MakeIdentifier(fresh, call->line);
        Sub(&block, fn.params[i], ident, true);
        FreeAst(ident);
        AstNode* d = NewAstNode(AST_VAR_DECL);
        d->line = call->line;
        d->var_decl.name = AstStrdup(fresh);
        if (i < call->call.arg_count) {
            d->var_decl.initializer = CloneAst(call->call.args[i]);
        } else {
            AstNode* nil = NewAstNode(AST_LITERAL);
            nil->line = call->line;
            nil->literal.type = LIT_NIL;
            d->var_decl.initializer = nil;  // no text: compiles to NIL
        }
        decls[i] = d;
    }
    if (n > 0) {
        u32 total = n + block->block.count;
        AstNode** list = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*) * total));
        for (u32 i = 0; i < n; i++) list[i] = decls[i];
        for (u32 i = 0; i < block->block.count; i++) list[n + i] = block->block.statements[i];
        AstFree(block->block.statements);
        block->block.statements = list;
        block->block.count = total;
    }
    AstFree(decls);
    print_info("  - [Inline] Expanding inline function '%s'\n", fn.name);
    // What the expanded body declares is seen within the expansion only.
    const u32 scope = OpenNameScope(locals);
    bool returned = false;
    for (u32 i = 0; i < block->block.count; i++) {
        AstNode* s = block->block.statements[i];
        if (!s) continue;
        if (s->kind == AST_RETURN) {
            if (i + 1 != block->block.count) {
                ReportCompilerError("[Compiler] inline function '%s' has 'return' that is not the last "
                                    "statement (line %d).\n",
                                    fn.name, int(s->line));
                abort_compile();
            }
            if (s->return_stmt.value) {
                CompileNode(cg, s->return_stmt.value, chunk, locals, loop);
            } else {
                EmitOp(chunk, OP_NIL);
            }
            returned = true;
            continue;
        }
        if (s->kind != AST_FUNCTION && ContainsReturn(s)) {
            ReportCompilerError("[Compiler] inline function '%s' has a 'return' inside a nested block "
                                "(line %d) - only a "
                                "single tail 'return' is supported for inline functions.\n",
                                fn.name, int(s->line));
            abort_compile();
        }
        CompileStatement(cg, s, chunk, locals, loop);
    }
    if (!returned) EmitOp(chunk, OP_NIL);
    CloseNameScope(locals, scope, chunk);
    return true;
}

}  // namespace

AstNode* SubstituteIdentifier(AstNode* node, const char* name, const AstNode* replacement, bool active) {
    if (!active || !node || !name) return node;
    bool ident = replacement && replacement->kind == AST_IDENTIFIER;
    switch (node->kind) {
    case AST_IDENTIFIER:
        return Same(node->identifier.name, name) ? CloneAst(replacement) : node;
    case AST_FUNCTION: {
        bool on = !IsParam(node, name);
        Sub(&node->function.body, name, replacement, on);
        Sub(&node->function.inline_expr, name, replacement, on);
        return node;
    }
    case AST_VAR_DECL:
        Sub(&node->var_decl.initializer, name, replacement, !Same(node->var_decl.name, name));
        return node;
    case AST_CONST_DECL:
        Sub(&node->const_decl.initializer, name, replacement, !Same(node->const_decl.name, name));
        return node;
    case AST_BLOCK:
        for (u32 i = 0; i < node->block.count; i++) {
            if (DeclaresName(node->block.statements[i], name)) break;
            Sub(&node->block.statements[i], name, replacement, true);
        }
        return node;
    case AST_RETURN: Sub(&node->return_stmt.value, name, replacement, true); return node;
    case AST_EXPR_STMT: Sub(&node->expr_stmt.expression, name, replacement, true); return node;
    case AST_BREAKPOINT: Sub(&node->breakpoint.code, name, replacement, true); return node;
    case AST_GUARD: Sub(&node->guard.expression, name, replacement, true); return node;
    case AST_YIELD: Sub(&node->yield.value, name, replacement, true); return node;
    case AST_AWAIT: Sub(&node->await_expr.operand, name, replacement, true); return node;
    case AST_PROPERTY: Sub(&node->property.object, name, replacement, true); return node;
    case AST_IF:
        Sub(&node->if_stmt.condition, name, replacement, true);
        Sub(&node->if_stmt.then_branch, name, replacement, true);
        Sub(&node->if_stmt.else_branch, name, replacement, true);
        return node;
    case AST_CONDITIONAL:
        Sub(&node->conditional.condition, name, replacement, true);
        Sub(&node->conditional.then_expr, name, replacement, true);
        Sub(&node->conditional.else_expr, name, replacement, true);
        return node;
    case AST_WHILE:
        Sub(&node->while_stmt.condition, name, replacement, true);
        Sub(&node->while_stmt.body, name, replacement, true);
        return node;
    case AST_THROW:
        Sub(&node->throw_stmt.value, name, replacement, true);
        Sub(&node->throw_stmt.second, name, replacement, true);
        return node;
    case AST_INDEX:
        Sub(&node->index.object, name, replacement, true);
        Sub(&node->index.index, name, replacement, true);
        return node;
    case AST_BINARY:
        Sub(&node->binary.left, name, replacement, true);
        Sub(&node->binary.right, name, replacement, true);
        return node;
    case AST_FOR:
        Sub(&node->for_stmt.init, name, replacement, true);
        Sub(&node->for_stmt.condition, name, replacement, true);
        Sub(&node->for_stmt.step, name, replacement, true);
        Sub(&node->for_stmt.body, name, replacement, true);
        return node;
    case AST_UNARY: {
        bool step = node->unary.op == TOKEN_INCREMENT || node->unary.op == TOKEN_DECREMENT;
        Sub(&node->unary.operand, name, replacement, !step || ident);
        return node;
    }
    case AST_OBJECT:
        for (u32 i = 0; i < node->object.count; i++) Sub(&node->object.entries[i].value, name, replacement, true);
        return node;
    case AST_ARRAY: SubList(node->array.elements, node->array.count, name, replacement, true); return node;
    case AST_CALL:
        Sub(&node->call.callee, name, replacement, true);
        SubList(node->call.args, node->call.arg_count, name, replacement, true);
        return node;
    case AST_NEW:
        Sub(&node->new_expr.class_expr, name, replacement, true);
        SubList(node->new_expr.args, node->new_expr.arg_count, name, replacement, true);
        return node;
    case AST_SWITCH:
        Sub(&node->switch_stmt.subject, name, replacement, true);
        for (u32 c = 0; c < node->switch_stmt.case_count; c++) {
            SwitchCase& sc = node->switch_stmt.cases[c];
            SubList(sc.values, sc.value_count, name, replacement, true);
            SubList(sc.statements, sc.statement_count, name, replacement, true);
        }
        SubList(node->switch_stmt.default_statements, node->switch_stmt.default_count, name, replacement, true);
        return node;
    case AST_FOREACH:
        Sub(&node->foreach_stmt.iterable, name, replacement, true);
        Sub(&node->foreach_stmt.body, name, replacement,
            !Same(node->foreach_stmt.first_name, name) && !Same(node->foreach_stmt.second_name, name));
        return node;
    case AST_ITER:
        Sub(&node->iter.from, name, replacement, true);
        Sub(&node->iter.to, name, replacement, true);
        Sub(&node->iter.body, name, replacement, !Same(node->iter.var_name, name));
        return node;
    case AST_TRY:
        Sub(&node->try_stmt.try_body, name, replacement, true);
        Sub(&node->try_stmt.catch_body, name, replacement, !Same(node->try_stmt.catch_var, name));
        Sub(&node->try_stmt.finally_body, name, replacement, true);
        return node;
    case AST_CLASS:
        SubList(node->class_decl.methods, node->class_decl.method_count, name, replacement, true);
        SubList(node->class_decl.fields, node->class_decl.field_count, name, replacement, true);
        return node;
    case AST_ASSIGN:
        Sub(&node->assign.value, name, replacement, true);
        Sub(&node->assign.target, name, replacement, ident);
        return node;
    default: return node;
    }
}

i32 CheckInlineConflicts(AstNode* node, const LocalTable* locals, const AstNode* decl) {
    if (!node || !locals) return 0;
    ConflictScan s = {locals, decl, false};
    ConflictWalk(node, &s);
    return s.found ? 1 : 0;
}

i32 ContainsReturn(AstNode* node) {
    if (!node) return 0;
    if (node->kind == AST_RETURN) return 1;
    if (node->kind == AST_FUNCTION) return 0;
    ReturnScan s = {false};
    VisitAstChildren(node, ReturnVisit, &s);
    return s.found ? 1 : 0;
}

namespace {

struct CopyScan {
    const std::vector<const char*>* copies;
    const AstNode* decl;
    bool found;
    bool Copy(const char* name) const {
        if (!name) return false;
        for (const char* c : *copies)
            if (Same(c, name)) return true;
        return false;
    }
};

void CopyVisit(AstNode* node, void* context) {
    auto* s = static_cast<CopyScan*>(context);
    if (!node || s->found) return;
    switch (node->kind) {
    case AST_IDENTIFIER: s->found = !IsParam(s->decl, node->identifier.name) && s->Copy(node->identifier.name); break;
    case AST_VAR_DECL: s->found = s->Copy(node->var_decl.name); break;
    case AST_CONST_DECL: s->found = s->Copy(node->const_decl.name); break;
    case AST_ITER: s->found = s->Copy(node->iter.var_name); break;
    case AST_FOREACH:
        s->found = s->Copy(node->foreach_stmt.first_name) || s->Copy(node->foreach_stmt.second_name);
        break;
    case AST_TRY: s->found = s->Copy(node->try_stmt.catch_var); break;
    default: break;
    }
    if (!s->found) VisitAstChildren(node, CopyVisit, s);
}

// Inside a closure, a name the closure holds as a copy means that copy; in the callee's body
// (or a literal in it) the same name means the global, or a variable the body declares, which
// would hide the copy from the rest of the closure. Such a call stays a call.
bool NamesClosureCopy(CodegenState* cg, const AstNode* decl) {
    if (!cg->closure_copies || cg->closure_copies->empty()) return false;
    CopyScan s{cg->closure_copies, decl, false};
    CopyVisit(decl->function.body, &s);
    CopyVisit(decl->function.inline_expr, &s);
    return s.found;
}

}  // namespace

bool TryInlineCall(CodegenState* cg, AstNode* call, Chunk* chunk, LocalTable* locals, LoopContext* loop) {
    AstNode* decl = call->call.resolved_decl;
    if (!decl || !cg->root || cg->root->kind != AST_BLOCK) return false;
    // The declaration is a borrowed pointer: it is read only once found among the root's
    // statements, which no pass has freed. A top-level function exists from the moment the
    // top level reaches its declaration: a call made earlier (by a declaration's value, or a
    // function that one calls) reaches no function. A candidate is expanded only when nothing
    // can run before its declaration, so that no call of it can.
    bool top_level = false;
    bool nothing_runs_before = true;
    for (u32 i = 0; i < cg->root->block.count && !top_level; i++) {
        if (cg->root->block.statements[i] == decl) {
            top_level = true;
        } else if (!RunsNoCodeAtTopLevel(cg, cg->root->block.statements[i])) {
            nothing_runs_before = false;
        }
    }
    if (!top_level || decl->kind != AST_FUNCTION) return false;
    if (NamesClosureCopy(cg, decl)) return false;
    if (decl->function.inline_modifier) return ExpandInline(cg, call, decl, chunk, locals, loop);
    if (decl->function.inline_candidate && nothing_runs_before)
        return ExpandCandidate(cg, call, decl, chunk, locals, loop);
    return false;
}

}  // namespace tarvik
