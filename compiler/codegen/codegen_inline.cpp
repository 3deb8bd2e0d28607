// Inline expansion of calls to top-level functions: a marked candidate's single returned
// expression with the arguments put in place of the parameters, or the whole body of an
// `inline` function with every parameter turned into a fresh local of the caller.
#include <cstdio>
#include <cstring>

#include "compiler/codegen/codegen.h"
#include "compiler/codegen/class_registry.h"
#include "compiler/diagnostics.h"
#include "compiler/front/lexer.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/opcodes.h"

namespace tarvik {

u32 codegen_inline_candidate_depth = 0;
u32 codegen_inline_depth = 0;

namespace {

constexpr u32 MAX_INLINE_DEPTH = 8;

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

AstNode* MakeIdentifier(const char* name, u32 line) {
    AstNode* n = NewAstNode(AST_IDENTIFIER);
    n->identifier.name = AstStrdup(name);
    n->line = line;
    return n;
}

// Candidate: the returned expression with the arguments in place of the parameters.
bool ExpandCandidate(AstNode* call, AstNode* decl, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                     const char* file_name) {
    auto& fn = decl->function;
    if (!fn.inline_expr || codegen_inline_candidate_depth >= MAX_INLINE_DEPTH) return false;
    if (call->call.arg_count != fn.param_count) return false;
    for (u32 i = 0; i < call->call.arg_count; i++)
        if (!IsIdentOrLiteral(call->call.args[i])) return false;
    if (CheckInlineConflicts(fn.inline_expr, locals, decl)) return false;
    print_info("  - [Optimization] Inlining function '%s'\n", fn.name);
    AstNode* expr = CloneAst(fn.inline_expr);
    for (u32 i = 0; i < fn.param_count; i++) Sub(&expr, fn.params[i], call->call.args[i], true);
    codegen_inline_candidate_depth++;
    try {
        CompileNode(expr, chunk, locals, loop, file_name);
    } catch (...) {
        codegen_inline_candidate_depth--;
        FreeAst(expr);
        throw;
    }
    codegen_inline_candidate_depth--;
    FreeAst(expr);
    return true;
}

// `inline` function: the whole body, each parameter a fresh local of the caller initialised
// with its argument, or with nil when the call leaves it out (so that a store into the
// parameter never reaches a variable of the caller).
bool ExpandInline(AstNode* call, AstNode* decl, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                  const char* file_name) {
    auto& fn = decl->function;
    if (codegen_inline_depth >= MAX_INLINE_DEPTH || call->call.arg_count > fn.param_count || !fn.body) return false;
    if (CheckInlineConflicts(fn.body, locals, decl)) return false;
    codegen_inline_depth++;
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
    try {
        u32 n = fn.param_count;
        AstNode** decls = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*) * (n > 0 ? n : 1)));
        for (u32 i = 0; i < n; i++) {
            char fresh[64];
            snprintf(fresh, sizeof fresh, "__inl_%s_%d", fn.params[i] ? fn.params[i] : "", int(codegen_temp_counter++));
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
                    CompileNode(s->return_stmt.value, chunk, locals, loop, file_name);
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
            CompileStatement(s, chunk, locals, loop, file_name);
        }
        if (!returned) EmitOp(chunk, OP_NIL);
    } catch (...) {
        FreeAst(block);
        codegen_inline_depth--;
        throw;
    }
    FreeAst(block);
    codegen_inline_depth--;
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

bool TryInlineCall(AstNode* call, Chunk* chunk, LocalTable* locals, LoopContext* loop, const char* file_name) {
    AstNode* decl = call->call.resolved_decl;
    if (!decl || !codegen_root || codegen_root->kind != AST_BLOCK) return false;
    // The declaration is a borrowed pointer: it is read only once found among the root's
    // statements, which no pass has freed.
    bool top_level = false;
    for (u32 i = 0; i < codegen_root->block.count && !top_level; i++)
        if (codegen_root->block.statements[i] == decl) top_level = true;
    if (!top_level || decl->kind != AST_FUNCTION) return false;
    if (decl->function.inline_modifier) return ExpandInline(call, decl, chunk, locals, loop, file_name);
    if (decl->function.inline_candidate) return ExpandCandidate(call, decl, chunk, locals, loop, file_name);
    return false;
}

}  // namespace tarvik
