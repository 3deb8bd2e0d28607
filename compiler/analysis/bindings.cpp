// Pass 2, its end: every name bound by the scope rule (compiler/front/scope_rule.h). The walk
// goes through the tree in source order, marks each symbol once it passes its declaration and
// records for each identifier the symbol it stands for there: the innermost whose declaration
// came before it. The passes after it read that binding (LookupIdent), so a name read before
// a declaration of it in the same block means the enclosing variable, as it does when the
// program runs. The global scope and the scopes of classes hold what a function may reach
// before its declaration runs (a function defined later, a field), and functions and classes
// are seen in all of their scope.
#include "compiler/analysis/analyzer_internal.h"

#include <vector>

#include "compiler/front/scope_rule.h"

namespace tarvik::analysis {

namespace {

struct Binder final : ScopeWalker {
    Context* cx;
    std::vector<Scope*> open;

    explicit Binder(Context* context) : cx(context) { open.push_back(cx->global); }

    void OpenScope(AstNode* owner) override {
        Scope* s = ScopeOf(cx, owner);
        open.push_back(s ? s : open.back());
    }
    void CloseScope(AstNode*) override {
        if (open.size() > 1) open.pop_back();
    }
    void Declare(const char* name, AstNode* declaration, ScopeDeclKind) override {
        const u64 h = NameHash(name);
        auto range = cx->declared_by.equal_range(declaration);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->hash == h) it->second->seen = 1;
    }
    void Reference(AstNode* id) override {
        if (!id->identifier.name) return;
        const u64 h = IdentHash(id);
        Symbol* bound = nullptr;
        for (Scope* s = open.back(); s && !bound; s = s->parent) {
            Symbol* sym = s->Find(h);
            if (sym && (sym->seen || s == cx->global || s->is_class || sym->is_function || sym->is_builtin ||
                        (sym->node && sym->node->kind == AST_CLASS)))
                bound = sym;
        }
        cx->bindings[id] = bound;
    }
};

}  // namespace

void BindNames(Context* cx) {
    Binder binder(cx);
    // The root block is the global scope itself.
    for (u32 i = 0; i < cx->root->block.count; i++) WalkScopes(cx->root->block.statements[i], &binder);
}

}  // namespace tarvik::analysis
