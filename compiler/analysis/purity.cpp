// Pass 10: pure functions. A function whose body reads and writes only its own parameters and
// locals and calls only pure functions and natives is marked pure, in sweeps until nothing
// changes; calls to pure functions are flagged.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

#include "compiler/front/lexer.h"
#include "runtime/errors/diag.h"

namespace tarvik::analysis {

namespace {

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
    ForEachAstChild(node, [&](AstNode* ch) { CollectFunctions(ch, out); });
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
    ForEachAstChild(node, [&](AstNode* ch) { CollectLocalNames(ch, set); });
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
    ForEachAstChild(node, [&](AstNode* ch) { FlagPureCalls(ch); });
}

}  // namespace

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

}  // namespace tarvik::analysis
