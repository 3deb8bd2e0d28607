#include "compiler/front/scope_rule.h"

namespace tarvik {

bool LoopBodyOwnsScope(const AstNode* body) {
    return body && (body->kind == AST_BLOCK || body->kind == AST_FOR || body->kind == AST_FUNCTION ||
                    body->kind == AST_CLASS);
}

namespace {

void Nested(AstNode* s, NestedDeclarationFn visit, void* context, bool top) {
    if (!s) return;
    switch (s->kind) {
    case AST_VAR_DECL:
        if (!top && !s->var_decl.is_global && s->var_decl.name) visit(s->var_decl.name, s, context);
        return;
    case AST_CONST_DECL:
        if (!top && s->const_decl.name) visit(s->const_decl.name, s, context);
        return;
    case AST_ENUM:
        if (!top && s->enum_decl.name) visit(s->enum_decl.name, s, context);
        return;
    case AST_EXPR_STMT: Nested(s->expr_stmt.expression, visit, context, top); return;
    case AST_ITER:
        if (!top && s->iter.var_name) visit(s->iter.var_name, s, context);
        if (!LoopBodyOwnsScope(s->iter.body)) Nested(s->iter.body, visit, context, false);
        return;
    case AST_FOREACH:
        if (!top) {
            if (s->foreach_stmt.first_name) visit(s->foreach_stmt.first_name, s, context);
            if (s->foreach_stmt.second_name) visit(s->foreach_stmt.second_name, s, context);
        }
        if (!LoopBodyOwnsScope(s->foreach_stmt.body)) Nested(s->foreach_stmt.body, visit, context, false);
        return;
    case AST_IF:
        Nested(s->if_stmt.then_branch, visit, context, false);
        Nested(s->if_stmt.else_branch, visit, context, false);
        return;
    case AST_WHILE: Nested(s->while_stmt.body, visit, context, false); return;
    case AST_SWITCH: {
        auto& sw = s->switch_stmt;
        for (u32 c = 0; c < sw.case_count; c++)
            for (u32 i = 0; i < sw.cases[c].statement_count; i++)
                Nested(sw.cases[c].statements[i], visit, context, false);
        for (u32 i = 0; i < sw.default_count; i++) Nested(sw.default_statements[i], visit, context, false);
        return;
    }
    default: return;  // a scope of its own (block, for, try, function, class), or an expression
    }
}

struct Walk {
    ScopeWalker* w;

    void Children(AstNode* n) {
        ForEachAstChild(n, [this](AstNode* child) { Node(child); });
    }

    // A loop's variables in the scope of its body, or in the enclosing one.
    void LoopBody(AstNode* loop, const char* first, const char* second, AstNode* body) {
        const bool own = LoopBodyOwnsScope(body);
        if (own) w->OpenScope(loop);
        if (first) w->Declare(first, loop, SCOPE_DECL_LOOP);
        if (second) w->Declare(second, loop, SCOPE_DECL_LOOP);
        Node(body);
        if (own) w->CloseScope(loop);
    }

    void Node(AstNode* n) {
        if (!n) return;
        switch (n->kind) {
        case AST_IDENTIFIER: w->Reference(n); return;
        case AST_BLOCK:
            w->OpenScope(n);
            for (u32 i = 0; i < n->block.count; i++) Node(n->block.statements[i]);
            w->CloseScope(n);
            return;
        case AST_VAR_DECL:
            Node(n->var_decl.initializer);
            if (!n->var_decl.is_global && n->var_decl.name) w->Declare(n->var_decl.name, n, SCOPE_DECL_VARIABLE);
            return;
        case AST_CONST_DECL:
            Node(n->const_decl.initializer);
            if (n->const_decl.name) w->Declare(n->const_decl.name, n, SCOPE_DECL_CONSTANT);
            return;
        case AST_ENUM:
            if (n->enum_decl.name) w->Declare(n->enum_decl.name, n, SCOPE_DECL_ENUM);
            return;
        case AST_ITER:
            Node(n->iter.from);
            Node(n->iter.to);
            LoopBody(n, n->iter.var_name, nullptr, n->iter.body);
            return;
        case AST_FOREACH:
            Node(n->foreach_stmt.iterable);
            LoopBody(n, n->foreach_stmt.first_name, n->foreach_stmt.second_name, n->foreach_stmt.body);
            return;
        case AST_FOR:
            w->OpenScope(n);
            Node(n->for_stmt.init);
            Node(n->for_stmt.condition);
            Node(n->for_stmt.step);
            Node(n->for_stmt.body);
            w->CloseScope(n);
            return;
        case AST_WHILE:
            if (n->while_stmt.is_do_while) {
                Node(n->while_stmt.body);
                Node(n->while_stmt.condition);
            } else {
                Node(n->while_stmt.condition);
                Node(n->while_stmt.body);
            }
            return;
        case AST_TRY:
            Node(n->try_stmt.try_body);
            if (n->try_stmt.catch_body) {
                w->OpenScope(n);
                if (n->try_stmt.catch_var && *n->try_stmt.catch_var)
                    w->Declare(n->try_stmt.catch_var, n, SCOPE_DECL_CATCH);
                Node(n->try_stmt.catch_body);
                w->CloseScope(n);
            }
            Node(n->try_stmt.finally_body);
            return;
        case AST_FUNCTION: {
            auto& f = n->function;
            if (f.name) w->Declare(f.name, n, SCOPE_DECL_FUNCTION);
            if (!w->Enters(n)) return;
            w->OpenScope(n);
            for (u32 i = 0; i < f.param_count; i++)
                if (f.params && f.params[i]) w->Declare(f.params[i], n, SCOPE_DECL_PARAMETER);
            Node(f.body);  // not the copy of its returned expression that inline marking keeps
            w->CloseScope(n);
            return;
        }
        case AST_CLASS: {
            auto& c = n->class_decl;
            if (c.name) w->Declare(c.name, n, SCOPE_DECL_CLASS);
            if (!w->Enters(n)) return;
            w->OpenScope(n);
            for (u32 i = 0; i < c.method_count; i++) Node(c.methods[i]);
            for (u32 i = 0; i < c.field_count; i++) Node(c.fields[i]);
            w->CloseScope(n);
            return;
        }
        default: Children(n); return;
        }
    }
};

}  // namespace

void ForEachNestedDeclaration(AstNode* statement, NestedDeclarationFn visit, void* context) {
    Nested(statement, visit, context, true);
}

void WalkScopes(AstNode* node, ScopeWalker* walker) {
    Walk walk{walker};
    walk.Node(node);
}

}  // namespace tarvik
